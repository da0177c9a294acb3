// SecureFileRead cleans a path lexically (CleanPath) and reads the whole
// file. It makes no permission or ownership check and follows links.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace dm {

// On failure the error reads "open <path>: <reason>" (kind kNotFound for a
// missing file) or "read <path>: <reason>".
Result<std::string> SecureFileRead(std::string_view path);
// The same for a regular file of at most `max_bytes` (ReadRegularFile).
Result<std::string> SecureFileRead(std::string_view path, size_t max_bytes);

}  // namespace dm
