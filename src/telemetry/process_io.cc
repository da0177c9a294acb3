/*
 * Reads a counters file in chunks, cuts it into lines and keeps two of the counters. ReadProcessIO
 * carries an unfinished line over from one read to the next and hands each full one to TakeLine,
 * which picks by name and leaves the number to parseUintField. DiffIO then compares two such
 * readings.
 */
#include "telemetry/process_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "common/printf.h"

namespace dm {

namespace {

// The newline isn't counted: a line of exactly 65536 bytes passes, one byte more fails the read.
constexpr size_t kMaxLine = 64 * 1024;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// A later line of the same name overwrites the earlier value, even with 0 when its number doesn't
// parse.
void TakeLine(std::string_view line, IOStats& stats) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with("read_bytes:")) {
    stats.ReadBytes = parseUintField(line);
  } else if (line.starts_with("write_bytes:")) {
    stats.WriteBytes = parseUintField(line);
  }
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<IOStats> ReadProcessIO(std::string_view path) {
  std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved at once, since building the message may itself change errno.
    int err = errno;
    return Error(Sprintf("open %s: %s", p, std::strerror(err)),
                 err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
  }
  FileCloser closer(fd);

  IOStats stats;
  std::string pending;  // the start of a line not yet ended
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(Sprintf("read %s: %s", p, std::strerror(errno)), ErrorKind::kIO);
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Leaves start at the overlong line, so the erase below keeps it in pending and the size
      // check reports it.
      if (nl - start > kMaxLine) break;
      TakeLine(std::string_view(pending).substr(start, nl - start), stats);
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      return Error(Sprintf("read %s: line longer than %d bytes", p, kMaxLine), ErrorKind::kIO);
    }
  }
  // The last line may lack its newline, and its counter still counts.
  if (!pending.empty()) TakeLine(pending, stats);
  return stats;
}

uint64_t parseUintField(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
    return 0;
  }
  std::string_view value = TrimSpace(line.substr(colon + 1));
  uint64_t v = 0;
  // from_chars takes no sign for an unsigned type and skips no blanks, so "-1", "+1" and "1 2" all
  // give 0; the pointer check rejects trailing text such as "12a".
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v, 10);
  if (value.empty() || ec != std::errc() || ptr != value.data() + value.size()) return 0;
  return v;
}

IOStats DiffIO(IOStats before, IOStats after) {
  IOStats d;
  // The counters are unsigned, so 99 - 100 would wrap to a huge value without the comparison.
  d.ReadBytes = after.ReadBytes >= before.ReadBytes ? after.ReadBytes - before.ReadBytes : 0;
  d.WriteBytes = after.WriteBytes >= before.WriteBytes ? after.WriteBytes - before.WriteBytes : 0;
  return d;
}

}  // namespace dm
