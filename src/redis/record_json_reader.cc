/*
 * Turns record text into a RecordJSON tree and the tree's scalars into C++ values, with syntax and
 * type failures returned as Errors. ParseRecordJSON is where the library's exceptions are caught;
 * the readers instead test a value's JSON type before extracting it, so a mismatch becomes a
 * message naming the field and what was found. A reader assigns its target only after its checks
 * pass, so a failed read leaves the old value.
 */
#include "redis/record_json_reader.h"

#include <limits>

#include "common/printf.h"
#include "redis/record_json.h"

namespace dm {

namespace {

std::string Describe(const RecordJSON& v) {
  switch (v.type()) {
    case RecordJSON::value_t::string:
      return "string";
    case RecordJSON::value_t::boolean:
      return "bool";
    case RecordJSON::value_t::array:
      return "array";
    case RecordJSON::value_t::object:
      return "object";
    case RecordJSON::value_t::null:
      return "null";
    case RecordJSON::value_t::number_integer:
    case RecordJSON::value_t::number_unsigned:
    case RecordJSON::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

}  // namespace

Error JSONTypeError(const RecordJSON& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", Describe(v), field, type);
}

Result<RecordJSON> ParseRecordJSON(std::string_view text) {
  try {
    return RecordJSON::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (size_t close = what.find("] "); close != std::string::npos) what = what.substr(close + 2);
    }
    return Error("json: " + what, ErrorKind::kParse);
  }
}

Status ReadJSONString(const RecordJSON& v, std::string_view field, std::string* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_string()) return JSONTypeError(v, field, "string");
  *out = v.get_ref<const std::string&>();
  return OkStatus();
}

Status ReadJSONInt(const RecordJSON& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return OkStatus();
  // nlohmann counts an unsigned number as an integer too, so this branch has to come before the
  // signed one. Otherwise 9223372036854775808, held as uint64_t, would skip the range check and
  // turn into a negative int64_t.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return JSONTypeError(v, field, "int64");
    }
    *out = static_cast<int64_t>(u);
    return OkStatus();
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return OkStatus();
  }
  return JSONTypeError(v, field, "int64");
}

Status ReadJSONBool(const RecordJSON& v, std::string_view field, bool* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_boolean()) return JSONTypeError(v, field, "bool");
  *out = v.get<bool>();
  return OkStatus();
}

Status ReadJSONTime(const RecordJSON& v, std::string_view field, Time* out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_string()) return JSONTypeError(v, field, "time");
  Result<Time> t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t.ok()) return Errorf("json: field %s: %w", field, t.error());
  *out = *t;
  return OkStatus();
}

Status ReadJSONOptTime(const RecordJSON& v, std::string_view field, std::optional<Time>* out) {
  // JSONFields::Decode skips null members before calling a setter, so through it a null never
  // reaches this reset and the old time stays.
  if (v.is_null()) {
    out->reset();
    return OkStatus();
  }
  // Read into a local first, so text that is not a valid time fails without touching *out.
  Time t{};
  if (Status st = ReadJSONTime(v, field, &t); !st.ok()) return st;
  *out = t;
  return OkStatus();
}

int MatchJSONField(const std::vector<std::string>& keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  // Folding starts only once no key matched exactly: with keys "Name" and "name", the input "name"
  // gives 1, although "Name" would fold to it first.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (JSONKeyFoldEquals(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Error JSONNotObjectError(const RecordJSON& v, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into value of type %s", Describe(v), type);
}

}  // namespace dm
