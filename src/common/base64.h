// Base64 (RFC 4648, the standard alphabet, padded), as known_hosts lines
// and the DevTools protocol carry binary data. Pure.
#pragma once

#include <string>
#include <string_view>

namespace dm {

// Decodes `in` into `out`; false (and `out` unspecified) for text that is
// empty, not a multiple of four long, or holds a byte outside the alphabet.
bool DecodeBase64(std::string_view in, std::string& out);

}  // namespace dm
