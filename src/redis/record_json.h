// The JSON form shared by the records this program keeps in Redis (task,
// dataset): compact text; strings escaped with "<", ">" and "&" as \u003c,
// \u003e, \u0026, U+2028/U+2029 escaped and invalid UTF-8 replaced by
// U+FFFD; times in RFC 3339 with trimmed nanoseconds. Reading matches a key
// to a field exactly or, failing that, ignoring letter case.
#pragma once

#include <string>
#include <string_view>

#include "common/json_string.h"
#include "common/json_writer.h"
#include "common/result.h"
#include "common/time.h"

namespace dm {

// Appends `s` as a quoted JSON string.
inline void AppendJSONString(std::string& out, std::string_view s) {
  AppendJSONString(out, s, kRecordJSON);
}

// Writes `t` as an RFC 3339 string in the zone it carries (a time read
// from a record: the offset it was read with; one from the clock: the
// host's zone; the zero time: "0001-01-01T00:00:00Z"); fails, writing
// nothing, when the year so written lies outside 0 to 9999.
Status WriteJSONTime(JSONWriter& w, Time t);

// Whether two keys are equal ignoring letter case (Unicode simple folding
// for the letters an ASCII key can fold to).
bool JSONKeyFoldEquals(std::string_view a, std::string_view b);

}  // namespace dm
