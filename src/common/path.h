// Lexical path handling: no file system access.
#pragma once

#include <string>
#include <string_view>

namespace dm {

// Cleans a slash-separated path: runs of "/" become one, "." elements go,
// ".." removes itself and the element before it (dropped at the start of a
// rooted path, kept at the start of a relative one), a trailing "/" goes
// except for the root, and an empty result becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all empty
// gives "".
std::string JoinPath(std::string_view a, std::string_view b);

// The last element of a cleaned path ("." for the empty path).
std::string BaseName(std::string_view path);

}  // namespace dm
