// The text forms the log handlers give to attribute values: Go-style
// durations ("1.5s", "2m30s", "150ms"), shortest floats as the text and the
// JSON layouts write them, the bare-or-quoted rule for text keys and values,
// and JSON string escaping.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/json_string.h"

namespace dm {

// "0s", "1.5µs", "150ms", "2m30s", "1h0m0s", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The shortest text that reads back as `d`, in %g style with an exponent
// below 1e-4 and from 1e6 on ("1.5", "100", "1e+06", "NaN", "+Inf").
std::string FormatFloatText(double d);

// The shortest text that reads back as `d`, in plain decimal from 1e-6 up to
// 1e21 and with an exponent outside ("1000000", "1e+21", "1e-7"). Not for
// NaN or infinities, which JSON cannot hold.
std::string FormatFloatJSON(double d);

// True when a text key or value must be quoted: empty, or holding a blank,
// "=", a double quote, a control character, invalid UTF-8, or a non-printable
// or space character.
bool NeedsQuoting(std::string_view s);

// Appends `s` bare, or quoted with backslash escapes when NeedsQuoting.
void AppendTextString(std::string& out, std::string_view s);

// Appends `s` as a JSON string, quotes included; invalid UTF-8 becomes
// U+FFFD.
inline void AppendLogJSONString(std::string& out, std::string_view s) {
  AppendJSONString(out, s, kLogJSON);
}

}  // namespace dm
