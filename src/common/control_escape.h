// Text shown on one line of a table whatever it holds: control characters
// (C0, DEL and the C1 range) are written as escapes ("\n", "\r", "\t",
// "\x1b", "\u0085"), so a name can neither add a line nor steer the
// terminal. Everything else, invalid UTF-8 included, is kept byte for
// byte. A pure function.
#pragma once

#include <string>
#include <string_view>

namespace dm {

std::string EscapeControl(std::string_view text);

}  // namespace dm
