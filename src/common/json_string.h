// JSON string literals as the job system's programs write them. Both forms
// escape '"', '\\', line breaks, tabs and the other control characters,
// U+2028 and U+2029, and replace invalid UTF-8 with U+FFFD; they differ in
// the details below.
#pragma once

#include <string>
#include <string_view>

namespace dm {

struct JSONStringStyle {
  // '<', '>' and '&' as \u003c, \u003e, \u0026 (safe to embed in HTML).
  bool escape_html = false;
  // Backspace and form feed as \b and \f rather than \u0008 and \u000c.
  bool short_b_f = false;
};

// The records kept in Redis: HTML characters escaped, \b and \f short.
inline constexpr JSONStringStyle kRecordJSON{true, true};
// Structured log lines.
inline constexpr JSONStringStyle kLogJSON{false, false};

void AppendJSONString(std::string& out, std::string_view s, JSONStringStyle style);

}  // namespace dm
