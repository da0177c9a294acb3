/*
 * Writes a quoted JSON string onto the end of a buffer. Bytes that need no change are gathered
 * into runs and copied together; an escape first flushes the run before it, then starts a new one
 * behind it.
 */
#include "common/json_string.h"

#include "common/utf8.h"

namespace dm {

void AppendJSONString(std::string& out, std::string_view s, JSONStringStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto append_u = [&](uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xf]);
  };
  out += '"';
  size_t start = 0;  // start of the run of bytes copied as they are
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && style.escape_html)) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          if (style.short_b_f)
            out += "\\b";
          else
            append_u(b);
          break;
        case '\f':
          if (style.short_b_f)
            out += "\\f";
          else
            append_u(b);
          break;
        default:
          append_u(b);
      }
      // The escaped byte is already written, so the next run starts after it.
      start = ++i;
      continue;
    }
    size_t len = 1;
    int32_t cp = DecodeUtf8(s, i, len);
    // Valid characters other than these two separators stay in the run as raw UTF-8; a negative
    // result marks invalid input.
    if (cp < 0 || cp == 0x2028 || cp == 0x2029) {
      flush();
      append_u(cp < 0 ? 0xFFFD : static_cast<uint32_t>(cp));
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out += '"';
}

}  // namespace dm
