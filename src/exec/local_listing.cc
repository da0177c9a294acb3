/*
 * Reads directory entries and sizes with plain system calls and shapes the results like those of
 * find and du. Each public function resolves its path with Under; ListDirLocally and
 * ListStagingLocally share ScanStaging, and all sizes come from DuWalk. The set of inodes passed
 * to DuWalk decides how far a hard-linked file counts only once, so its scope differs between
 * callers.
 */
#include "exec/local_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

namespace dm {
namespace {

using Inodes = std::set<std::pair<dev_t, ino_t>>;

// An absolute path ignores the base: with base "/srv", "data" gives "/srv/data" and "/data" stays
// as it is.
std::string Under(const std::string& base_dir, const std::string& path) {
  if (base_dir.empty() || (!path.empty() && path[0] == '/')) return path;
  return base_dir.back() == '/' ? base_dir + path : base_dir + "/" + path;
}

std::string Child(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The names in directory `path` but . and ..; false when it cannot be
// opened or read to its end.
bool ReadNames(const std::string& path, std::vector<std::string>& names) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns fd and closedir closes it; only on failure must it be closed by
  // hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const bool read_all = errno == 0;
  ::closedir(d);
  return read_all;
}

// Adds what du -sb counts under `path` to `sum`; false when something
// could not be read (du complains then, and counts the rest).
bool DuWalk(const std::string& path, int64_t& sum, Inodes& seen) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Of a file with several links only the first one met adds its size; later ones add 0 and still
  // count as read. Directories are exempt, as their link count can exceed one without a second
  // name.
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !seen.emplace(st.st_dev, st.st_ino).second) {
    return true;
  }
  sum += static_cast<int64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return true;
  std::vector<std::string> names;
  bool whole = ReadNames(path, names);
  // The recursive call stands left of && so that the remaining entries are still summed after a
  // failure.
  for (const std::string& name : names) whole = DuWalk(Child(path, name), sum, seen) && whole;
  return whole;
}

Result<std::vector<LocalStagingDir>> ScanStaging(const std::string& incoming) {
  std::vector<LocalStagingDir> out;
  struct stat st;
  // Missing, or not a directory of its own: no partial copies.
  if (::lstat(incoming.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  // The program enters it first, then reads it.
  std::vector<std::string> names;
  if (::faccessat(AT_FDCWD, incoming.c_str(), X_OK, AT_EACCESS) != 0 ||
      !ReadNames(incoming, names)) {
    return Error("exit status 1");
  }
  for (const std::string& name : names) {
    const std::string path = Child(incoming, name);
    // Skips the lock files beside the directories, and entries that vanished since the names were
    // read.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    LocalStagingDir s;
    s.name = name;
    s.dir_mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    struct stat lock;
    if (::lstat((path + ":lock").c_str(), &lock) == 0) {
      s.lock_mtime = static_cast<int64_t>(lock.st_mtim.tv_sec);
    }
    // A new set for each directory, so a file linked from two of them counts in both. A partial
    // sum is kept.
    Inodes seen;
    (void)DuWalk(path, s.bytes, seen);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<LocalDirListing> ListDirLocally(const std::string& base_dir, const std::string& dir,
                                       const std::string& staging_name) {
  const std::string path = Under(base_dir, dir);
  LocalDirListing out;
  struct stat st;
  // find -H lists nothing below a path that is no directory, and succeeds.
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return out;
  std::vector<std::string> names;
  // A missing path ends up here too, since the stat check above returns early only for an existing
  // non-directory.
  if (!ReadNames(path, names)) return Error("exit status 1");
  bool has_staging = false;
  for (std::string& name : names) {
    if (!staging_name.empty() && name == staging_name) has_staging = true;
    if (name[0] != '.') out.names.push_back(std::move(name));
  }
  std::sort(out.names.begin(), out.names.end());
  // A failure here is stored in the result and leaves the names usable.
  if (has_staging) out.staging = ScanStaging(Child(path, staging_name));
  return out;
}

Result<std::vector<LocalStagingDir>> ListStagingLocally(const std::string& base_dir,
                                                        const std::string& incoming) {
  return ScanStaging(Under(base_dir, incoming));
}

std::vector<std::optional<int64_t>> MeasureLocally(const std::string& base_dir,
                                                   const std::string& dir,
                                                   const std::vector<std::string>& names) {
  const std::string path = Under(base_dir, dir);
  std::vector<std::optional<int64_t>> sizes(names.size());
  // Shared by all names, so their order matters: if a and b link to one 10-byte file, a gets 10
  // and b gets 0, not nullopt.
  Inodes seen;
  for (size_t i = 0; i < names.size(); ++i) {
    int64_t sum = 0;
    if (DuWalk(Child(path, names[i]), sum, seen)) sizes[i] = sum;
  }
  return sizes;
}

}  // namespace dm
