// Reading side of the Redis record JSON (see record_json.h), for the record
// codecs only: parses with nlohmann-json (every exception becomes an
// Error) and binds object keys to fields. Not for use outside the codecs.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"

namespace dm {

using RecordJSON = nlohmann::ordered_json;

// Parses one JSON text; syntax errors become "json: ..." errors.
Result<RecordJSON> ParseRecordJSON(std::string_view text);

// Strict scalar readers. `field` names the target in error messages
// ("Task.priority"). A null value leaves the target unchanged.
Status ReadJSONString(const RecordJSON& v, std::string_view field, std::string* out);
// Only an integer number in range; 1.0, 1e2 or 2^63 fail.
Status ReadJSONInt(const RecordJSON& v, std::string_view field, int64_t* out);
Status ReadJSONBool(const RecordJSON& v, std::string_view field, bool* out);
Status ReadJSONTime(const RecordJSON& v, std::string_view field, Time* out);
Status ReadJSONOptTime(const RecordJSON& v, std::string_view field, std::optional<Time>* out);

// Binds the keys of one object type to fields, in field order. Decode
// walks the object's members in order: each goes to the field with that
// exact key or, failing that, the first field whose key matches ignoring
// case; unknown keys are skipped; null leaves the field as it is. The first
// error fails the whole decode.
class JSONObjectBinder {
 public:
  using Setter = std::function<Status(const RecordJSON& value, std::string_view field)>;

  explicit JSONObjectBinder(std::string_view type_name) : type_(type_name) {}

  JSONObjectBinder& Field(std::string_view key, Setter set);
  JSONObjectBinder& String(std::string_view key, std::string* out);
  JSONObjectBinder& Int(std::string_view key, int64_t* out);
  JSONObjectBinder& Bool(std::string_view key, bool* out);
  JSONObjectBinder& Time(std::string_view key, dm::Time* out);
  JSONObjectBinder& OptTime(std::string_view key, std::optional<dm::Time>* out);

  Status Decode(const RecordJSON& v) const;

 private:
  struct Binding {
    std::string key;
    Setter set;
  };
  std::string type_;
  std::vector<Binding> fields_;
};

// "json: cannot unmarshal <what> into field <field> of type <type>".
Error JSONTypeError(const RecordJSON& v, std::string_view field, std::string_view type);

}  // namespace dm
