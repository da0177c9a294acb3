/*
 * Decodes padded base64 by collecting six bits per character in an accumulator and emitting a byte
 * whenever eight are ready.
 */
#include "common/base64.h"

#include <cstdint>

namespace dm {
namespace {

// Returns 0 to 63, or -1 for any other byte. '=' is also -1, so padding anywhere but the end fails
// the decode.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  if (in.empty() || in.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  // "TWE=" has values 19, 22 and 4: after two characters 12 bits are held and 'M' comes out, after
  // three 10 bits are held and 'a' comes out. The 2 bits left over are dropped.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size() - pad; ++i) {
    int v = Base64Value(in[i]);
    if (v < 0) return false;
    // Old bits shifted off the top are harmless, as at most six unread bits are pending here.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return true;
}

}  // namespace dm
