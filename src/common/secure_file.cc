/*
 * Cleans the path as text before reading, so "a/../b" opens "b" even when "a" does not exist.
 */
#include "common/secure_file.h"

#include "common/file_io.h"
#include "common/path.h"

namespace dm {

Result<std::string> SecureFileRead(std::string_view path) { return ReadWholeFile(CleanPath(path)); }

Result<std::string> SecureFileRead(std::string_view path, size_t max_bytes) {
  return ReadRegularFile(CleanPath(path), max_bytes);
}

}  // namespace dm
