// One private file per fuzz process for targets whose parser reads a path:
// each input overwrites it, so loaders run exactly as they do on a real
// configuration file. Removed when the process exits.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace dm {

class ScratchFile {
 public:
  static ScratchFile& Get() {
    static ScratchFile file;
    return file;
  }

  // Replaces the file's content with `text` and returns its path.
  const std::string& Write(std::string_view text) {
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    return path_;
  }

 private:
  ScratchFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dm-fuzz-XXXXXX";
    fd_ = mkstemp(tmpl.data());
    if (fd_ < 0) std::abort();
    fchmod(fd_, 0600);
    path_ = tmpl;
  }
  ~ScratchFile() {
    close(fd_);
    unlink(path_.c_str());
  }

  int fd_ = -1;
  std::string path_;
};

}  // namespace dm
