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
// A key file must be a regular file of at most kMaxKeyFileBytes; any other
// (a fifo, /dev/zero, a larger file) is unreadable in that sense.
std::string GetAPIKeyFromSources(const Flags& flags);

inline constexpr size_t kMaxKeyFileBytes = 64 << 10;

}  // namespace dm
