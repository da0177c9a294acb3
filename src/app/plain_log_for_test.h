// Test helper: reads plain log lines back. Each line of `text` that starts
// with "YYYY/MM/DD HH:MM:SS " gives its message; a line without that stamp
// is returned behind "<no stamp> " so a comparison shows it.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace dm {

inline bool HasPlainLogStamp(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// The messages of the lines, each ended by "\n" (a final unterminated line
// gets "<no newline>").
inline std::string PlainLogMessages(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (HasPlainLogStamp(line)) {
      out += line.substr(20);
    } else {
      out += "<no stamp> ";
      out += line;
    }
    if (nl == std::string_view::npos) {
      out += "<no newline>";
      break;
    }
    out += "\n";
    text.remove_prefix(nl + 1);
  }
  return out;
}

inline std::string JoinLines(const std::vector<std::string>& messages) {
  std::string out;
  for (const std::string& m : messages) out += m + "\n";
  return out;
}

}  // namespace dm
