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

// Like ReadWholeFile for a file that must be a regular file of at most
// `max_bytes` bytes (a configuration or key file). Anything else is refused
// without reading from it, so neither a fifo nor a device such as /dev/zero
// can hold up or exhaust the reader: "read <path>: not a regular file (a
// fifo)", "read <path>: Is a directory", "read <path>: larger than 64 KiB".
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Writes all of `data` to `fd`, retrying short and interrupted writes;
// false when a write fails.
bool WriteAll(int fd, std::string_view data);

}  // namespace dm
