#include "exec/local_tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/printf.h"

namespace dm {

namespace {

// A directory's entries go to the copying threads in batches of at most
// this many, so that each thread mostly creates in a directory of its own
// (creations in one directory wait on each other) and opens its entries
// from the directory's descriptors; the walk runs at most kQueueLimit
// batches ahead. A thread about to copy a file of kHandBackBytes or more
// hands the rest of its batch back to the queue first, so that the large
// files of one directory are copied by several threads at once rather
// than one after another (the walk reads no inode: on a cold cache the
// copying threads wait for them side by side).
constexpr size_t kBatchEntries = 256;
constexpr off_t kHandBackBytes = off_t{1} << 20;
constexpr size_t kQueueLimit = 64;
// A large file is copied in pieces of this size, the context checked
// between them.
constexpr size_t kPiece = size_t{16} << 20;
constexpr size_t kBufferBytes = size_t{256} << 10;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the close's own error (a deferred write failing) counts.
  int Close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

std::string Joined(const std::string& base, const std::string& path) {
  if (base.empty() || (!path.empty() && path[0] == '/')) return path;
  return base + "/" + path;
}

Error Failed(std::string_view what, std::string_view path, int err) {
  return Error(Sprintf("cannot %s %s: %s", what, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
}

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Entries of one directory, `dir` relative to both trees ("" for the top).
struct Batch {
  std::string dir;
  std::vector<Entry> entries;
};

std::string Under(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// A directory made with its owner's bits added, so the copy can fill it;
// its own mode is set once everything is in.
struct MadeDir {
  std::string path;
  mode_t mode = 0;
};

class TreeCopier {
 public:
  TreeCopier(const Context& ctx, int from, int to, const LocalTreeCopyOptions& options)
      : ctx_(ctx), from_(from), to_(to), options_(options) {}

  Result<int64_t> Run() {
    std::vector<std::thread> threads;
    const size_t n = std::max<size_t>(1, options_.threads);
    threads.reserve(n);
    for (size_t k = 0; k < n; ++k) threads.emplace_back([this] { Work(); });
    Walk(from_, "");
    {
      std::lock_guard<std::mutex> lock(mu_);
      walked_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads) t.join();
    // Deepest first, so that a directory closed to its owner is closed
    // after what lies in it.
    for (auto it = made_.rbegin(); it != made_.rend() && !failure_; ++it) {
      if (::fchmodat(to_, it->path.c_str(), it->mode, 0) != 0) {
        Fail(Failed("set the mode of", it->path, errno));
      }
    }
    if (failure_) return *failure_;
    if (std::optional<Error> err = ctx_.Err()) return *err;
    return copied_.load();
  }

 private:
  bool Stopped() {
    if (stop_.load(std::memory_order_relaxed)) return true;
    if (!ctx_.Done()) return false;
    {
      // Under the lock, so that no thread about to wait misses it.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    space_.notify_all();
    ready_.notify_all();
    return true;
  }

  void Fail(Error err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failure_) failure_ = std::move(err);
      stop_ = true;
    }
    space_.notify_all();
    ready_.notify_all();
  }

  // The rest of a batch, back at the queue's head for an idle thread. It
  // never waits for room: the threads that would make it are copying.
  void HandBack(Batch b) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      queue_.push_front(std::move(b));
    }
    ready_.notify_one();
  }

  void Push(Batch& b) {
    if (b.entries.empty()) return;
    std::unique_lock<std::mutex> lock(mu_);
    space_.wait(lock, [&] { return queue_.size() < kQueueLimit || stop_; });
    if (stop_) return;
    queue_.push_back(Batch{b.dir, std::move(b.entries)});
    b.entries.clear();
    lock.unlock();
    ready_.notify_one();
  }

  // Makes the directories of the tree under `dir` (open on the source
  // side, `rel` its path) and queues everything else.
  void Walk(int dir, const std::string& rel) {
    const int dup = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return Fail(Failed("open", rel.empty() ? "." : rel, errno));
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      ::close(dup);
      return Fail(Failed("open", rel.empty() ? "." : rel, errno));
    }
    std::vector<std::string> dirs;
    Batch batch{rel, {}};
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int err = errno;
          ::closedir(d);
          return Fail(Failed("stat", Under(rel, name), err));
        }
        type = IFTODT(st.st_mode);
      }
      if (type == DT_DIR) {
        dirs.emplace_back(name);
      } else {
        batch.entries.push_back({std::string(name), type});
        if (batch.entries.size() >= kBatchEntries) Push(batch);
      }
      if (Stopped()) break;
      errno = 0;
    }
    const int read_err = errno;
    ::closedir(d);
    if (read_err != 0) return Fail(Failed("read", rel.empty() ? "." : rel, read_err));
    Push(batch);
    for (const std::string& name : dirs) {
      if (Stopped()) return;
      const std::string sub = Under(rel, name);
      Fd src(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (src.get() < 0 || ::fstat(src.get(), &st) != 0) return Fail(Failed("open", sub, errno));
      if (!MakeDir(sub, st.st_mode)) return;
      Walk(src.get(), sub);
    }
  }

  bool MakeDir(const std::string& path, mode_t source_mode) {
    // cp -r: the permission bits and the sticky bit, less the umask.
    const mode_t want = source_mode & 01777;
    if (::mkdirat(to_, path.c_str(), want | S_IRWXU) != 0 && errno != EEXIST) {
      Fail(Failed("create directory", path, errno));
      return false;
    }
    ++copied_;
    if ((want & S_IRWXU) != S_IRWXU) {
      struct stat st;
      if (::fstatat(to_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        Fail(Failed("create directory", path, errno != 0 ? errno : ENOTDIR));
        return false;
      }
      // What the umask left, less the owner's bits added above.
      made_.push_back({path, (st.st_mode & 01777) & ~(S_IRWXU & ~want)});
    }
    return true;
  }

  void Work() {
    std::vector<char> buffer;
    for (;;) {
      Batch b;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // Done once the walk is and no thread holds a batch (whose rest
        // it may yet hand back).
        ready_.wait(lock, [&] { return !queue_.empty() || (walked_ && busy_ == 0) || stop_; });
        if (stop_ || queue_.empty()) return;
        b = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
      }
      space_.notify_one();
      const char* dir = b.dir.empty() ? "." : b.dir.c_str();
      Fd from(::openat(from_, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (from.get() < 0) return Fail(Failed("open", dir, errno));
      Fd to(::openat(to_, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (to.get() < 0) return Fail(Failed("open", dir, errno));
      size_t i = 0;
      // Entry i about to be copied is a regular file of `size` bytes: when
      // large, the entries after it go back to the queue. Made once a
      // batch, not once a file.
      const std::function<void(off_t)> opened = [&](off_t size) {
        if (size < kHandBackBytes || i + 1 >= b.entries.size()) return;
        const auto rest = b.entries.begin() + static_cast<std::ptrdiff_t>(i + 1);
        HandBack(Batch{b.dir, std::vector<Entry>(std::make_move_iterator(rest),
                                                 std::make_move_iterator(b.entries.end()))});
        b.entries.resize(i + 1);  // shrinks: entry i stays where it is
      };
      for (; i < b.entries.size(); ++i) {
        if (Stopped()) return;
        const Entry& e = b.entries[i];
        const std::string path = Under(b.dir, e.name);
        if (options_.before_entry) options_.before_entry(path);
        if (Stopped()) return;
        std::optional<Error> err = CopyEntry(from.get(), to.get(), e, path, buffer, opened);
        if (err) return Fail(std::move(*err));
        ++copied_;
      }
      bool idle = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        idle = --busy_ == 0;
      }
      if (idle) ready_.notify_all();
    }
  }

  // `e` from the directory open as `from` into the one open as `to`;
  // `path` names it in errors.
  // `opened` is called with a regular file's size before its copy begins.
  std::optional<Error> CopyEntry(int from, int to, const Entry& e, const std::string& path,
                                 std::vector<char>& buffer,
                                 const std::function<void(off_t)>& opened) {
    const char* name = e.name.c_str();
    if (e.type == DT_REG) return CopyFile(from, to, name, path, buffer, opened);
    struct stat st;
    if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Failed("stat", path, errno);
    if (S_ISREG(st.st_mode)) {
      return CopyFile(from, to, name, path, buffer, opened);  // replaced meanwhile
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
      for (;;) {
        const ssize_t n = ::readlinkat(from, name, target.data(), target.size());
        if (n < 0) return Failed("read link", path, errno);
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      if (::symlinkat(target.c_str(), to, name) != 0) return Failed("create link", path, errno);
      return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) return std::nullopt;  // made by the walk
    // FIFOs, sockets and device nodes are made anew, as cp -r makes them.
    if (::mknodat(to, name, (st.st_mode & S_IFMT) | (st.st_mode & 0777), st.st_rdev) != 0) {
      return Failed("create", path, errno);
    }
    return std::nullopt;
  }

  std::optional<Error> CopyFile(int from, int to, const char* name, const std::string& rel,
                                std::vector<char>& buffer,
                                const std::function<void(off_t)>& opened) {
    Fd in(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) return Failed("open", rel, errno);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return Failed("stat", rel, errno);
    opened(st.st_size);
    // cp -r: the permission bits less the umask (which open applies).
    Fd out(::openat(to, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    st.st_mode & 0777));
    if (out.get() < 0) return Failed("create", rel, errno);
    const off_t size = st.st_size;
    // A file with fewer blocks than bytes has holes: only its data is
    // copied, and the holes stay holes.
    const bool sparse = static_cast<off_t>(st.st_blocks) * 512 < size;
    off_t pos = 0;
    while (pos < size) {
      off_t end = size;
      if (sparse) {
        const off_t data = ::lseek(in.get(), pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;  // a hole to the end
        if (data < 0) return Failed("read", rel, errno);
        const off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0) return Failed("read", rel, errno);
        pos = data;
        end = std::min(hole, size);
      }
      if (std::optional<Error> err = CopyRange(in.get(), out.get(), pos, end, rel, buffer)) {
        return err;
      }
      if (Stopped()) return std::nullopt;
      pos = end;
    }
    if (sparse && ::ftruncate(out.get(), size) != 0) return Failed("write", rel, errno);
    if (out.Close() != 0) return Failed("write", rel, errno);
    return std::nullopt;
  }

  // Copies [pos, end) of `in` to the same offsets of `out`; a file that
  // ends sooner (shrunk meanwhile) ends the range.
  std::optional<Error> CopyRange(int in, int out, off_t pos, off_t end, const std::string& rel,
                                 std::vector<char>& buffer) {
    bool kernel = !plain_io_.load(std::memory_order_relaxed);
    while (pos < end) {
      if (Stopped()) return std::nullopt;
      const size_t want = static_cast<size_t>(std::min<off_t>(end - pos, kPiece));
      if (kernel) {
        loff_t in_off = pos, out_off = pos;
        const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, want, 0);
        if (n > 0) {
          pos += n;
          continue;
        }
        if (n == 0) return std::nullopt;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
            errno == EBADF) {
          kernel = false;
          plain_io_ = true;
          continue;
        }
        if (errno == EINTR) continue;
        return Failed("write", rel, errno);
      }
      if (buffer.empty()) buffer.resize(kBufferBytes);
      const ssize_t n = ::pread(in, buffer.data(), std::min(want, buffer.size()), pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Failed("read", rel, errno);
      if (n == 0) return std::nullopt;
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<size_t>(n - done),
                                   pos + done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Failed("write", rel, errno);
        done += w;
      }
      pos += n;
    }
    return std::nullopt;
  }

  const Context& ctx_;
  const int from_, to_;
  const LocalTreeCopyOptions& options_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<Batch> queue_;
  size_t busy_ = 0;  // threads copying a batch (under mu_)
  bool walked_ = false;
  std::atomic<bool> stop_{false};
  std::optional<Error> failure_;
  std::atomic<int64_t> copied_{0};
  std::vector<MadeDir> made_;  // the walk's alone until the threads end
  std::atomic<bool> plain_io_{false};  // copy_file_range refused here
};

}  // namespace

Result<int64_t> CopyTreeLocally(const Context& ctx, const std::string& base_dir,
                                const std::string& from, const std::string& to,
                                const LocalTreeCopyOptions& options) {
  const std::string source = Joined(base_dir, from), target = Joined(base_dir, to);
  // The source is entered through a link, as "<from>/." is.
  Fd in(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (in.get() < 0) return Failed("open", from, errno);
  Fd out(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (out.get() < 0) return Failed("open", to, errno);
  TreeCopier copier(ctx, in.get(), out.get(), options);
  return copier.Run();
}

}  // namespace dm
