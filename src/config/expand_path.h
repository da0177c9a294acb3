// ExpandPath turns a configured path into the one to use: environment
// variables are substituted the way a shell's plain `$NAME` / `${NAME}`
// would, and a leading "~" stands for the home directory ($HOME).
#pragma once

#include <string>
#include <string_view>

namespace dm {

// Never fails. `$NAME` takes the longest run of letters, digits and "_";
// `$` followed by one of * # $ @ ! ? - or a digit names that one character;
// `${NAME}` takes everything up to the closing brace. Unset variables expand
// to "". "${}" and an unclosed "${" vanish with their dollar sign; a "$" at
// the end or before any other character stays. After that, a leading "~" is
// replaced by $HOME joined with the rest and cleaned; when HOME is unset or
// empty the text is left as it is. Other results are not cleaned.
std::string ExpandPath(std::string_view path);

}  // namespace dm
