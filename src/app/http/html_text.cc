/*
 * Decodes the text one character at a time and appends each as itself, as a character reference or
 * as a visible escape.
 */
#include "app/http/html_text.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace dm {

std::string HtmlText(std::string_view text) {
  std::string out;
  // An eighth extra leaves room for a few escapes; more than that just regrows the string.
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const int32_t cp = DecodeUtf8(text, i, len);
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case -1:
        out += "\xEF\xBF\xBD";
        break;
      default:
        if (IsPrintableRune(cp)) {
          out.append(text.substr(i, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", cp);
        }
    }
    i += len;
  }
  return out;
}

}  // namespace dm
