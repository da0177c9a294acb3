#include "common/secure_file.h"

#include "common/file_io.h"
#include "common/path.h"

namespace dm {

Result<std::string> SecureFileRead(std::string_view path) { return ReadWholeFile(CleanPath(path)); }

}  // namespace dm
