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

// The first field whose key equals `key` exactly or, failing that, ignoring
// case; -1 when none does.
int MatchJSONField(const std::vector<std::string>& keys, std::string_view key);

// "json: cannot unmarshal <what> into value of type <type>" for a value
// that is neither an object nor null.
Error JSONNotObjectError(const RecordJSON& v, std::string_view type);

// The key-to-field table of one record type T, built once and used for
// every decode. Decode walks the object's members in order: each goes to
// the field with that exact key or, failing that, the first field whose
// key matches ignoring case; unknown keys are skipped; null leaves the
// field as it is. The first error fails the whole decode.
template <typename T>
class JSONFields {
 public:
  using Setter = std::function<Status(T& out, const RecordJSON& value, std::string_view field)>;

  explicit JSONFields(std::string_view type_name) : type_(type_name) {}

  JSONFields& Field(std::string_view key, Setter set) {
    keys_.emplace_back(key);
    names_.push_back(type_ + "." + std::string(key));
    setters_.push_back(std::move(set));
    return *this;
  }
  JSONFields& String(std::string_view key, std::string T::*m) {
    return Field(key, [m](T& t, const RecordJSON& v, std::string_view f) {
      return ReadJSONString(v, f, &(t.*m));
    });
  }
  JSONFields& Int(std::string_view key, int64_t T::*m) {
    return Field(key, [m](T& t, const RecordJSON& v, std::string_view f) {
      return ReadJSONInt(v, f, &(t.*m));
    });
  }
  JSONFields& Bool(std::string_view key, bool T::*m) {
    return Field(key, [m](T& t, const RecordJSON& v, std::string_view f) {
      return ReadJSONBool(v, f, &(t.*m));
    });
  }
  JSONFields& Time(std::string_view key, dm::Time T::*m) {
    return Field(key, [m](T& t, const RecordJSON& v, std::string_view f) {
      return ReadJSONTime(v, f, &(t.*m));
    });
  }
  JSONFields& OptTime(std::string_view key, std::optional<dm::Time> T::*m) {
    return Field(key, [m](T& t, const RecordJSON& v, std::string_view f) {
      return ReadJSONOptTime(v, f, &(t.*m));
    });
  }

  Status Decode(const RecordJSON& v, T& out) const {
    if (v.is_null()) return OkStatus();
    if (!v.is_object()) return JSONNotObjectError(v, type_);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_null()) continue;
      int i = MatchJSONField(keys_, it.key());
      if (i < 0) continue;
      const size_t k = static_cast<size_t>(i);
      if (Status st = setters_[k](out, it.value(), names_[k]); !st.ok()) return st;
    }
    return OkStatus();
  }

 private:
  std::string type_;
  std::vector<std::string> keys_;
  std::vector<std::string> names_;  // "Type.key", for messages
  std::vector<Setter> setters_;
};

// "json: cannot unmarshal <what> into field <field> of type <type>".
Error JSONTypeError(const RecordJSON& v, std::string_view field, std::string_view type);

}  // namespace dm
