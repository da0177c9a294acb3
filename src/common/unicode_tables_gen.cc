// Writes the character tables of common/utf8.cc from Unicode's own data
// (Debian's unicode-data package), run by the build:
//
//   unicode_tables_gen <UnicodeData.txt> <PropList.txt> <output header>
//
// The graphic characters are those of the general categories L, M, N, P
// and S (letters, marks, numbers, punctuation, symbols); the white space
// is the White_Space property. Each table is a sorted list of disjoint
// code point ranges. Exits 1, naming the file, when a file cannot be read
// or does not hold what it should.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Range {
  int32_t first;
  int32_t last;
};

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "unicode_tables_gen: " << message << "\n";
  std::exit(1);
}

// Adds [first, last], merging it with the range before when they touch
// (input in code point order).
void Add(std::vector<Range>& ranges, int32_t first, int32_t last) {
  if (!ranges.empty() && ranges.back().last + 1 >= first) {
    if (last > ranges.back().last) ranges.back().last = last;
    return;
  }
  ranges.push_back({first, last});
}

int32_t Hex(const std::string& text, const std::string& file) {
  size_t used = 0;
  long value = -1;
  try {
    value = std::stol(text, &used, 16);
  } catch (...) {
  }
  if (used != text.size() || value < 0 || value > 0x10FFFF) {
    Fail(file + ": \"" + text + "\" is no code point");
  }
  return static_cast<int32_t>(value);
}

std::vector<std::string> Fields(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, sep)) out.push_back(field);
  return out;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// UnicodeData.txt: "<code>;<name>;<general category>;...", a range of
// code points as two lines whose names end in ", First>" and ", Last>".
std::vector<Range> GraphicRanges(const std::string& path) {
  std::ifstream in(path);
  if (!in) Fail("cannot read " + path + " (Debian package unicode-data)");
  std::vector<Range> ranges;
  std::string line;
  int32_t range_first = -1;
  size_t records = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> f = Fields(line, ';');
    if (f.size() < 3 || f[2].size() != 2) Fail(path + ": unexpected line \"" + line + "\"");
    ++records;
    const int32_t cp = Hex(f[0], path);
    const std::string& name = f[1];
    const bool first = name.size() > 8 && name.compare(name.size() - 8, 8, ", First>") == 0;
    const bool last = name.size() > 7 && name.compare(name.size() - 7, 7, ", Last>") == 0;
    if (first) {
      range_first = cp;
      continue;
    }
    const int32_t from = last ? range_first : cp;
    if (last && range_first < 0) Fail(path + ": a range's last line without its first");
    range_first = -1;
    const char major = f[2][0];
    if (major == 'L' || major == 'M' || major == 'N' || major == 'P' || major == 'S') {
      Add(ranges, from, cp);
    }
  }
  if (records < 30000) Fail(path + " holds too few characters to be UnicodeData.txt");
  return ranges;
}

// PropList.txt: "<code>[..<code>] ; <property> # comment".
std::vector<Range> PropertyRanges(const std::string& path, const std::string& property) {
  std::ifstream in(path);
  if (!in) Fail("cannot read " + path + " (Debian package unicode-data)");
  std::vector<Range> ranges;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    const std::vector<std::string> f = Fields(line, ';');
    if (f.size() != 2 || Trim(f[1]) != property) continue;
    const std::string codes = Trim(f[0]);
    const size_t dots = codes.find("..");
    const int32_t first = Hex(codes.substr(0, dots), path);
    const int32_t last = dots == std::string::npos ? first : Hex(codes.substr(dots + 2), path);
    Add(ranges, first, last);
  }
  if (ranges.empty()) Fail(path + " names no " + property + " character");
  return ranges;
}

void Write(std::ostream& out, const char* name, const std::vector<Range>& ranges) {
  out << "inline constexpr CodePointRange " << name << "[] = {\n";
  for (const Range& r : ranges) {
    char text[48];
    std::snprintf(text, sizeof text, "    {0x%04X, 0x%04X},\n", static_cast<unsigned>(r.first),
                  static_cast<unsigned>(r.last));
    out << text;
  }
  out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: unicode_tables_gen <UnicodeData.txt> <PropList.txt> <output>");
  const std::vector<Range> graphic = GraphicRanges(argv[1]);
  const std::vector<Range> white_space = PropertyRanges(argv[2], "White_Space");
  std::ostringstream text;
  text << "// Made by the build (unicode_tables_gen) from UnicodeData.txt and PropList.txt.\n"
          "#pragma once\n\n#include <cstdint>\n\nnamespace dm::unicode_tables {\n\n"
          "struct CodePointRange {\n  int32_t first;\n  int32_t last;\n};\n\n"
          "// General categories L, M, N, P and S.\n";
  Write(text, "kGraphic", graphic);
  text << "\n// The White_Space property.\n";
  Write(text, "kWhiteSpace", white_space);
  text << "\n}  // namespace dm::unicode_tables\n";
  // Rewritten only when it changes, so that a new run rebuilds nothing.
  {
    std::ifstream old(argv[3]);
    std::stringstream have;
    have << old.rdbuf();
    if (old && have.str() == text.str()) return 0;
  }
  std::ofstream out(argv[3]);
  out << text.str();
  if (!out) Fail(std::string("cannot write ") + argv[3]);
  return 0;
}
