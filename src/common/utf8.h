// UTF-8 decoding, the printable-character rule shared by %q and the
// structured logger's quoting, and the white-space rule with its trim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dm {

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets `len`
// to its byte length, or returns -1 (len 1) for an invalid byte.
int32_t DecodeUtf8(std::string_view s, size_t i, size_t& len);

// True for the graphic characters, those of Unicode's general categories
// L, M, N, P and S (letters, marks, numbers, punctuation, symbols), and
// the ASCII blank; false for every other space, control, format,
// surrogate, private-use and unassigned code point. The tables come from
// Unicode's UnicodeData.txt at build time.
bool IsPrintableRune(int32_t cp);

// The characters of Unicode's White_Space property (PropList.txt at build
// time): \t \n \v \f \r, the blank, U+0085, U+00A0 and the other space
// separators, U+2028 and U+2029.
bool IsSpaceRune(int32_t cp);

// The text without leading and trailing white space (IsSpaceRune); invalid
// bytes count as text.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace dm
