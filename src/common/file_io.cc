/*
 * Reads whole files into a string and writes whole buffers to a descriptor with plain system
 * calls. Both readers open the path and hand the descriptor to ReadToEnd, which closes it on each
 * way out; ReadRegularFile first checks the type and passes on a size cap. Read failures come back
 * as an Error naming the step and path, while WriteAll only returns false and leaves the
 * descriptor open.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/printf.h"

namespace dm {

namespace {

// Picks the largest unit that divides the size exactly, so nothing is rounded: 65536 gives "64
// KiB", but 1536 gives "1536 bytes".
std::string SizeText(size_t bytes) {
  if (bytes % (1 << 20) == 0) return Sprintf("%d MiB", bytes >> 20);
  if (bytes % (1 << 10) == 0) return Sprintf("%d KiB", bytes >> 10);
  return Sprintf("%d bytes", bytes);
}

// Reads `fd` to its end and closes it. The size is checked as the bytes
// come, not from fstat: a file that grows while it is read is capped all
// the same.
Result<std::string> ReadToEnd(int fd, const std::string& path, size_t max_bytes) {
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Error(Sprintf("read %s: %s", path, std::strerror(e)), ErrorKind::kIO);
    }
    if (n == 0) break;
    // Checked before the append, so content never grows past the cap. A file of exactly max_bytes
    // bytes passes; one byte more is refused.
    if (content.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Error(Sprintf("read %s: larger than %s", path, SizeText(max_bytes)), ErrorKind::kIO);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return Error(Sprintf("open %s: %s", path, std::strerror(e)),
                 e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
  }
  // SIZE_MAX means no practical cap.
  return ReadToEnd(fd, path, SIZE_MAX);
}

namespace {

// Names only the types left once the caller has dealt with regular files and directories.
const char* FileTypeName(mode_t mode) {
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown type";
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a fifo for reading would otherwise wait for a
  // writer. It changes nothing for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    return Error(Sprintf("open %s: %s", path, std::strerror(e)),
                 e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
  }
  struct stat st;
  // Asks the open descriptor rather than the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error(Sprintf("stat %s: %s", path, std::strerror(e)), ErrorKind::kIO);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A directory can be opened read-only, so it gets this far and is given the usual system text
    // for EISDIR.
    if (S_ISDIR(st.st_mode)) {
      return Error(Sprintf("read %s: %s", path, std::strerror(EISDIR)), ErrorKind::kIO);
    }
    return Error(Sprintf("read %s: not a regular file (%s)", path, FileTypeName(st.st_mode)),
                 ErrorKind::kIO);
  }
  return ReadToEnd(fd, path, max_bytes);
}

// Empty data succeeds without a call to write. After a failure, part of the data may already be
// written, and errno is still that of the failed write.
bool WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write moves on by what was taken: if 4 of 10 bytes went out, the next call offers
    // the last 6.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace dm
