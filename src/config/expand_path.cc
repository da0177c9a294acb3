#include "config/expand_path.h"

#include <cstdlib>

#include "common/path.h"

namespace dm {
namespace {

bool IsSpecialVar(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

// Reads the variable reference after a "$" (s is not empty). Returns the
// name and sets `width` to the bytes consumed; an empty name with a
// non-zero width is bad syntax to drop, with width 0 the "$" is literal.
std::string_view ShellName(std::string_view s, size_t& width) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecialVar(s[1]) && s[2] == '}') {
      width = 3;
      return s.substr(1, 1);
    }
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        width = i + 1;
        if (i == 1) return {};
        return s.substr(1, i - 1);
      }
    }
    width = 1;
    return {};
  }
  if (IsSpecialVar(s[0])) {
    width = 1;
    return s.substr(0, 1);
  }
  size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  width = i;
  return s.substr(0, i);
}

std::string ExpandEnv(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] != '$' || j + 1 == s.size()) {
      out.push_back(s[j]);
      continue;
    }
    size_t width = 0;
    std::string_view name = ShellName(s.substr(j + 1), width);
    if (!name.empty()) {
      out += Getenv(name);
    } else if (width == 0) {
      out.push_back('$');
    }
    j += width;
  }
  return out;
}

}  // namespace

std::string ExpandPath(std::string_view path) {
  if (path.empty()) return std::string();
  std::string expanded = ExpandEnv(path);
  if (expanded.empty() || expanded[0] != '~') return expanded;
  std::string home = Getenv("HOME");
  if (home.empty()) return expanded;
  return JoinPath(home, std::string_view(expanded).substr(1));
}

}  // namespace dm
