/*
 * Wraps text in single quotes, within which a POSIX shell takes every other character literally.
 */
#include "common/shell_quote.h"

namespace dm {

std::string shellQuote(std::string_view text) {
  if (text.empty()) return "''";
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    // Closes the quoting, adds the quote inside double quotes, then reopens.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace dm
