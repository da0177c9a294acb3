#include "common/secure_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/path.h"
#include "common/printf.h"

namespace dm {

Result<std::string> SecureFileRead(std::string_view path) {
  std::string clean = CleanPath(path);
  int fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return Error(Sprintf("open %s: %s", clean, std::strerror(e)),
                 e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error(Sprintf("read %s: %s", clean, std::strerror(e)), ErrorKind::kIO);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace dm
