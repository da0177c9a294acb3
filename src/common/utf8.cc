#include "common/utf8.h"

#include <algorithm>
#include <iterator>

#include "common/unicode_tables.h"

namespace dm {

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets `len`,
// or returns -1 (len 1) for an invalid byte.
int32_t DecodeUtf8(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  int need;
  int32_t cp;
  int32_t min;
  if ((b & 0xE0) == 0xC0) {
    need = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -1;
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  len = static_cast<size_t>(need) + 1;
  return cp;
}

namespace {

template <size_t N>
bool InRanges(const unicode_tables::CodePointRange (&ranges)[N], int32_t cp) {
  const auto* it = std::upper_bound(
      std::begin(ranges), std::end(ranges), cp,
      [](int32_t c, const unicode_tables::CodePointRange& r) { return c < r.first; });
  return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

}  // namespace

bool IsPrintableRune(int32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return InRanges(unicode_tables::kGraphic, cp);
}

bool IsSpaceRune(int32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return InRanges(unicode_tables::kWhiteSpace, cp);
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;  // one past the last byte that is not white space
  bool seen = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    int32_t cp = DecodeUtf8(text, i, len);
    if (!IsSpaceRune(cp)) {
      if (!seen) begin = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  if (!seen) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

}  // namespace dm
