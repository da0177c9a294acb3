/*
 * Builds JSON text by appending to one string, with a single flag that says whether the next key
 * or value needs a comma. No stack of open brackets is kept, so the caller must nest and close
 * them correctly.
 */
#include "common/json_writer.h"

#include <fmt/format.h>

#include <cmath>

namespace dm {

void JSONWriter::Separate() {
  if (needs_comma_) out_ += ',';
  needs_comma_ = true;
}

JSONWriter& JSONWriter::Open(char c) {
  Separate();
  out_ += c;
  // The first item inside a bracket takes no comma; Close sets the flag again for whatever
  // follows.
  needs_comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::Close(char c) {
  out_ += c;
  needs_comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  Separate();
  AppendJSONString(out_, key, style_);
  out_ += ':';
  // The value after the colon must not get a comma; its own Separate call then sets the flag for
  // the next member.
  needs_comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  Separate();
  AppendJSONString(out_, s, style_);
  return *this;
}

JSONWriter& JSONWriter::Int(__int128 v) {
  Separate();
  // Digits from the lowest; negated one digit at a time, so that the
  // lowest 128-bit value prints too.
  char digits[48];
  int n = 0;
  const bool negative = v < 0;
  do {
    // The remainder takes the sign of v: -25 gives -5, then -2, stored as "52" and written
    // backwards after the minus sign.
    const int digit = static_cast<int>(v % 10);
    digits[n++] = static_cast<char>('0' + (digit < 0 ? -digit : digit));
    v /= 10;
  } while (v != 0);
  if (negative) out_ += '-';
  while (n > 0) out_ += digits[--n];
  return *this;
}

JSONWriter& JSONWriter::Number(double v) {
  // Returns before Separate because Null calls it itself; doing both would write two commas.
  if (!std::isfinite(v)) return Null();
  Separate();
  out_ += fmt::format("{}", v);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

std::string JSONWriter::Line() && {
  out_ += '\n';
  return std::move(out_);
}

}  // namespace dm
