// Where the API key comes from: the --api-key option, the file named by
// --api-key-file, the SKIFFLE_API_KEY variable, then the file named by
// SKIFFLE_API_KEY_FILE. The first source that yields a key wins.
#pragma once

#include <string>
#include <string_view>

#include "app/flags.h"

namespace dm {

// Never fails: an unreadable key file gives the plain-log warning
// "Warning: Could not read API key file %s: %v" and the next source is
// tried. Key files are trimmed of white space (Unicode's definition); a
// file that holds only white space yields the empty key and ends the
// search. The option and SKIFFLE_API_KEY are taken as typed. The empty
// key means no source gave one.
std::string GetAPIKeyFromSources(const Flags& flags);

// The text without leading and trailing Unicode white space.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace dm
