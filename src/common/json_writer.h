// JSONWriter: the one writer of JSON text in this program, for the records
// kept in Redis (kRecordJSON strings), the --json documents and the
// daemon's HTTP replies (kLogJSON strings). It writes compact text, in the
// order it is told, and puts the commas between members and elements
// itself; the caller opens and closes each object and array. Integers of
// up to 128 bits (sums of 64-bit sizes) print exactly, other numbers in
// their shortest form that reads back the same. One writer per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_string.h"

namespace dm {

class JSONWriter {
 public:
  explicit JSONWriter(JSONStringStyle style) : style_(style) {}

  JSONWriter& BeginObject() { return Open('{'); }
  JSONWriter& EndObject() { return Close('}'); }
  JSONWriter& BeginArray() { return Open('['); }
  JSONWriter& EndArray() { return Close(']'); }
  // The name of the next member of the object being written.
  JSONWriter& Key(std::string_view key);

  JSONWriter& String(std::string_view s);
  JSONWriter& Int(__int128 v);
  // A finite number in its shortest form ("1.5", "90", "1e-06"); null
  // for infinities and NaN, which JSON cannot hold.
  JSONWriter& Number(double v);
  JSONWriter& Bool(bool b);
  JSONWriter& Null();
  JSONWriter& OptString(const std::optional<std::string>& s) { return s ? String(*s) : Null(); }
  JSONWriter& OptInt(const std::optional<int64_t>& v) { return v ? Int(*v) : Null(); }

  // The text so far.
  const std::string& text() const { return out_; }
  // The text, for a record.
  std::string Take() && { return std::move(out_); }
  // The text and a line break: a document as the commands print it and
  // the HTTP server sends it.
  std::string Line() &&;

 private:
  JSONWriter& Open(char c);
  JSONWriter& Close(char c);
  // Before a value or a key: the comma that separates it from the one
  // before.
  void Separate();

  JSONStringStyle style_;
  std::string out_;
  bool needs_comma_ = false;
};

}  // namespace dm
