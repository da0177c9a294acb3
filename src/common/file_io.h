// Whole-file reads and whole writes on file descriptors.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace dm {

// Reads the whole file at `path` exactly as given (no cleaning). On failure
// the error reads "open <path>: <reason>" (kind kNotFound for a missing
// file) or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

// Writes all of `data` to `fd`, retrying short and interrupted writes;
// false when a write fails.
bool WriteAll(int fd, std::string_view data);

}  // namespace dm
