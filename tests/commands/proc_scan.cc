#include "proc_scan.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/file_io.h"

namespace dm {
namespace fs = std::filesystem;

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The target of a link under /proc; empty when the process is gone.
std::string LinkTarget(const fs::path& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

// Whether any open file of the process lies under `dir`. The directory is
// walked with increment(ec): the range-for form throws when the process
// ends in the middle.
bool HasOpenFileUnder(const fs::path& proc, const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    if (StartsWith(LinkTarget(it->path()), dir)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ProcessesUsing(const std::string& dir) {
  std::vector<std::string> found;
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    // Plain reads: the stream library throws when a read fails with ESRCH
    // because the process ended.
    Result<std::string> read = ReadWholeFile(it->path().string() + "/cmdline");
    std::string cmdline = read.ok() ? *read : "";
    // A zombie (or a process gone since) has no command line; it holds nothing.
    if (cmdline.empty()) continue;
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(dir) != std::string::npos || StartsWith(LinkTarget(it->path() / "cwd"), dir) ||
        HasOpenFileUnder(it->path(), dir)) {
      found.push_back(pid + ": " + cmdline);
    }
  }
  return found;
}

}  // namespace dm
