/*
 * Moves named datasets into a stamped archive folder by rename and reports an outcome for each
 * name, at the same index. Directories and file systems are checked first, and a problem there
 * ends the run before anything is moved. Then each name is locked through a file in .incoming,
 * compared with the listing time and renamed while the lock is held. A failure there is recorded
 * for that name and the loop goes on.
 */
#include "exec/local_archive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/printf.h"

namespace dm {

namespace {

bool Here(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link also counts as something standing there.
  return ::lstat(path.c_str(), &st) == 0;
}

bool RealDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p of `path` unless a symbolic link stands there; true when it is
// then a directory of its own.
bool MakeReal(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
      // Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Errors are ignored, since a
      // prefix often exists already; the final RealDir decides.
      if (pos != path.size() && path[pos] != '/') continue;
      (void)::mkdir(path.substr(0, pos).c_str(), 0777);
    }
  }
  return RealDir(path);
}

// Moves `from` to `to` unless something stands at `to`; errno as rename's.
bool MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // Only these two errors mean that the flag is not supported; others, EEXIST among them, go to
  // the caller as they are.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: check, then rename.
  if (Here(to)) {
    // Set by hand so that the caller finds a taken name the same way on both paths.
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// A descriptor closed on scope exit; closing it frees its flock.
struct LockFd {
  int fd = -1;
  ~LockFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool NewerThan(const struct stat& st, Time t) {
  const int64_t s = static_cast<int64_t>(st.st_mtim.tv_sec);
  // Strictly later: a time equal to the nanosecond is not newer.
  return s > t.UnixSeconds() ||
         (s == t.UnixSeconds() && static_cast<int64_t>(st.st_mtim.tv_nsec) > t.Nanos());
}

}  // namespace

Result<LocalArchiveRun> ArchiveLocally(const std::string& base_dir, const std::string& data_dir,
                                       const std::string& archive_dir, const std::string& stamp,
                                       const std::vector<std::string>& names,
                                       std::optional<Time> listed_at) {
  std::string base = base_dir;
  if (base.empty() || base[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return Error(Sprintf("getcwd: %s", std::strerror(errno)), ErrorKind::kIO);
    }
    base = base.empty() ? std::string(cwd) : std::string(cwd) + "/" + base;
  }
  auto absolute = [&](const std::string& p) { return p[0] == '/' ? p : base + "/" + p; };
  const std::string m = absolute(data_dir), r = absolute(archive_dir);
  const std::string incoming = m + "/.incoming", folder = r + "/" + stamp;
  // Making .incoming also makes the data directory above it. The archive directory comes before
  // the stamped folder, so it is checked before anything is created inside it.
  for (const std::string& dir : {incoming, r, folder}) {
    if (!MakeReal(dir)) return Error(Sprintf("refusing to use %s: not a directory", dir));
  }
  LocalArchiveRun run;
  struct stat ms, rs;
  // rename cannot cross file systems, so the run stops here with the flag set and no outcomes.
  if (::stat(m.c_str(), &ms) != 0 || ::lstat(r.c_str(), &rs) != 0 || ms.st_dev != rs.st_dev) {
    run.other_file_system = true;
    return run;
  }
  using Kind = LocalArchiveOutcome::Kind;
  run.outcomes.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    LocalArchiveOutcome& out = run.outcomes[i];
    // An empty name would make the source path the data directory itself.
    if (name.empty()) {
      out.error = "not reported";
      continue;
    }
    const std::string lock_path = incoming + "/" + name + ":lock";
    struct stat ls;
    if (::lstat(lock_path.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)) {
      out.error = Sprintf("refusing to use %s: a symbolic link", lock_path);
      continue;
    }
    // Only a lock file that was there may tell of a fetch since the
    // listing; one made here never was touched.
    bool existed = true;
    int made = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (made >= 0) {
      existed = false;
      ::close(made);
    }
    // Lives for one pass of the loop, so each continue frees the lock and a move is finished
    // before it is freed.
    LockFd lock;
    lock.fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock.fd < 0) {
      out.error = Sprintf("cannot open %s", lock_path);
      continue;
    }
    // Does not wait: a dataset in use is reported as locked and the next name gets its turn.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        out.kind = Kind::kLocked;
        out.error = "dataset is locked";
      } else {
        out.error = Sprintf("cannot lock %s", lock_path);
      }
      continue;
    }
    struct stat held;
    // Looked at only with the lock held, so a holder that was still at work has finished before
    // the time is read.
    if (existed && listed_at && ::fstat(lock.fd, &held) == 0 && NewerThan(held, *listed_at)) {
      out.kind = Kind::kFetched;
      out.error = "dataset was fetched during the cleanup";
      continue;
    }
    const std::string from = m + "/" + name;
    std::string to = folder + "/" + name;
    int k = 0;
    bool moved = MoveNoReplace(from, to);
    if (!moved && errno == EEXIST && Here(from)) {
      // The name is taken in <stamp>: the first free <stamp>.<k>.
      for (k = 1;; ++k) {
        // If the name is already in the stamped folder and in ".1", the move goes to ".2" and k is
        // 2.
        const std::string alt = folder + "." + std::to_string(k);
        struct stat as;
        // Something other than a directory at that path, a link included, also rules the number
        // out.
        const bool taken =
            Here(alt + "/" + name) || (::lstat(alt.c_str(), &as) == 0 && !S_ISDIR(as.st_mode));
        if (taken) continue;
        (void)::mkdir(alt.c_str(), 0777);
        to = alt + "/" + name;
        break;
      }
      moved = MoveNoReplace(from, to);
    }
    // Saved at once, because the lstat calls in Here may overwrite errno.
    const int err = errno;
    // A rename may report an error although it took effect; a target that is there with the source
    // gone counts as moved.
    if (moved || (Here(to) && !Here(from))) {
      out.kind = Kind::kMoved;
      out.folder = k;
    } else {
      out.error = Sprintf("cannot move %s to %s: %s", from, to, std::strerror(err));
    }
  }
  return run;
}

}  // namespace dm
