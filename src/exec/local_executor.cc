/*
 * Runs a shell command as a child in its own process group, collects its combined output, and
 * answers existence and size questions with stat and lstat. ExecContext passes the child ends of
 * its pipes to SpawnShell, closes its own copies, then stays in one poll loop that reads output,
 * writes input and watches for the context's end and the shell's exit. A context that ends only
 * makes an eventfd readable; the thread in the loop does the killing and reaping. The wait status
 * becomes a Status at the end.
 */
#include "exec/local_executor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/printf.h"
#include "common/sigpipe_block.h"
#include "exec/capped_output.h"

extern char** environ;

namespace dm {

namespace {

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
}

// A file descriptor closed on scope exit.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string SignalText(int signo) {
  const char* name = ::strsignal(signo);
  std::string text = name != nullptr ? name : Sprintf("signal %d", signo);
  // tolower is undefined for negative values other than EOF, hence the unsigned char. SIGTERM's
  // "Terminated" becomes "terminated".
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Status ExitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return OkStatus();
    return Error(Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + SignalText(WTERMSIG(status)));
  return Error(Sprintf("unexpected wait status %d", status));
}

// The shell's absolute path, found once along the system's standard PATH
// (confstr's), so that no spawn walks the PATH; empty when none is found,
// and then each spawn looks "sh" up itself.
const std::string& ShellPath() {
  static const std::string path = [] {
    std::string dirs(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (!dirs.empty()) ::confstr(_CS_PATH, dirs.data(), dirs.size());
    dirs.resize(std::strlen(dirs.c_str()));
    // With "/bin:/usr/bin" the first round tries "/bin/sh" and moves pos to 5; the second tries
    // "/usr/bin/sh" and moves pos to 14, past the size of 13, which ends the loop.
    for (size_t pos = 0; pos <= dirs.size();) {
      size_t end = dirs.find(':', pos);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(pos, end - pos) + "/sh";
      if (candidate[0] == '/' && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      pos = end + 1;
    }
    return std::string();
  }();
  return path;
}

// Standard input is `in_fd`, or /dev/null when it is negative.
Result<pid_t> SpawnShell(std::string_view command, const std::string& dir, int out_fd, int in_fd) {
  std::string cmd(command);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), cmd.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Both streams share one pipe, so their text arrives in the order the command wrote it.
  posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_fd, STDERR_FILENO);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

  // Its own process group, so that a kill reaches what the shell started;
  // default signal handling and an empty mask whatever this process uses.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's pid; the kill(-pid) in ExecContext depends
  // on that.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const std::string& sh = ShellPath();
  int rc = sh.empty() ? posix_spawnp(&pid, "sh", &fa, &attr, argv, environ)
                      : posix_spawn(&pid, sh.c_str(), &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns an error number without saying which step failed, so the working directory
  // is checked first, and only when it is a real directory is the shell blamed.
  if (rc != 0) {
    struct stat st;
    if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) return SysError("chdir", dir, errno);
    if (!dir.empty() && !S_ISDIR(st.st_mode)) return SysError("chdir", dir, ENOTDIR);
    return Error(Sprintf("fork/exec sh: %s", std::strerror(rc)));
  }
  return pid;
}

// The descriptor polls readable once the process has exited. On -1, where the call is not
// available, ExecContext falls back to timed waitpid calls.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

Status Walk(const std::string& path, int64_t& sum) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
  // Added before the directory is opened, so one that cannot be read still counts with its own
  // size.
  sum += static_cast<int64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return OkStatus();

  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return SysError("open", path, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only an errno zeroed beforehand tells
  // them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return SysError("readdir", path, read_err);
  // The directory is already closed here, so deep trees use up no descriptors. Sorting fixes which
  // failure comes first, and with it what the partial sum holds.
  std::sort(names.begin(), names.end());
  std::string prefix = path.back() == '/' ? path : path + "/";
  for (const auto& name : names) {
    if (Status s = Walk(prefix + name, sum); !s.ok()) return s;
  }
  return OkStatus();
}

}  // namespace

LocalExecutor::LocalExecutor(std::string base_path) : base_path_(std::move(base_path)) {}

CommandResult LocalExecutor::ExecContext(const Context& ctx, std::string_view command,
                                         const ExecOptions& options) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return {"", Error(Sprintf("pipe: %s", std::strerror(errno)), ErrorKind::kIO)};
  }
  Fd out_r(pipe_fds[0]);
  Fd out_w(pipe_fds[1]);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) {
    return {"", Error(Sprintf("eventfd: %s", std::strerror(errno)), ErrorKind::kIO)};
  }

  // The held input's write end stays in this process only (close-on-exec),
  // so it closes when the call returns or the process dies.
  Fd in_r, in_w;
  if (options.hold_input || !options.input.empty()) {
    int in_fds[2];
    if (::pipe2(in_fds, O_CLOEXEC) != 0) {
      return {"", Error(Sprintf("pipe: %s", std::strerror(errno)), ErrorKind::kIO)};
    }
    in_r = Fd(in_fds[0]);
    in_w = Fd(in_fds[1]);
  }

  auto pid = SpawnShell(command, base_path_, out_w.get(), in_r.get());
  // This process's copies must go right after the spawn: with out_w open here the output would
  // never reach its end, and with in_r open a write to a command that is gone would not fail.
  out_w.Reset();
  in_r.Reset();
  if (!pid.ok()) return {"", pid.error()};
  Fd pidfd(OpenPidFd(*pid));
  // The input is written as the command reads it; without hold_input the
  // pipe closes once it is all written.
  size_t written = 0;
  // A blocking write of more than the pipe holds could stall this thread while the command stalls
  // on its own full output pipe. Non-blocking, each write takes what fits and the loop goes on
  // reading.
  if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  auto input_done = [&] {
    if (options.hold_input) return;
    in_w.Reset();
  };
  if (options.input.empty()) input_done();

  int wake_fd = wake.get();
  // May run on another thread, so it touches nothing but the descriptor number. An eventfd refuses
  // writes shorter than eight bytes.
  ContextCallback on_done = ctx.OnDone([wake_fd] {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  });

  CappedOutput output(options.output_cap);
  bool eof = false, exited = false, killed = false;
  int status = 0;
  SteadyTime killed_at{};
  char buf[65536];
  // Either end can come first: a command may close its output and run on, and a background child
  // may hold the pipe after the shell has exited.
  while (!(eof && exited)) {
    // Something outside the group may still hold the pipe after a kill;
    // stop reading a little after the shell itself is gone.
    if (killed && exited &&
        std::chrono::steady_clock::now() - killed_at > std::chrono::seconds(1)) {
      break;
    }
    pollfd fds[4];
    int n = 0;
    int out_i = -1, wake_i = -1, pid_i = -1, in_i = -1;
    if (!eof) fds[out_i = n++] = {out_r.get(), POLLIN, 0};
    if (written < options.input.size() && in_w.get() >= 0 && !exited) {
      fds[in_i = n++] = {in_w.get(), POLLOUT, 0};
    }
    // The eventfd is never read and so stays readable; polling it after the kill would make each
    // poll return at once.
    if (!killed) fds[wake_i = n++] = {wake.get(), POLLIN, 0};
    if (!exited && pidfd.get() >= 0) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};
    // Normally waits without limit. After the kill and the shell's exit it wakes every 100 ms to
    // check the one-second limit above; without a pidfd, once the output has ended, every 10 ms to
    // try waitpid.
    int timeout = -1;
    if (killed && exited) timeout = 100;
    if (eof && !exited && pidfd.get() < 0) timeout = 10;
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (rc < 0 && errno != EINTR) break;
    if (out_i >= 0 && fds[out_i].revents != 0) {
      ssize_t got = ::read(out_r.get(), buf, sizeof buf);
      if (got > 0) {
        std::string_view piece(buf, static_cast<size_t>(got));
        output.Append(piece);
        if (options.on_output) options.on_output(piece);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      SigpipeBlock no_sigpipe;  // a command gone before it read all fails the write only
      ssize_t put =
          ::write(in_w.get(), options.input.data() + written, options.input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if (put < 0 && errno != EINTR && errno != EAGAIN) written = options.input.size();
      if (written == options.input.size()) input_done();
    }
    if (wake_i >= 0 && fds[wake_i].revents != 0) {
      if (!exited || !eof) ::kill(-*pid, SIGKILL);
      in_w.Reset();
      killed = true;
      killed_at = std::chrono::steady_clock::now();
    }
    // With a pidfd, waitpid is tried when that reports the exit; without one, once the output has
    // ended or the group was killed. WNOHANG keeps the loop from blocking on a shell that is still
    // running.
    if (!exited && (pid_i >= 0 ? fds[pid_i].revents != 0 : eof || killed)) {
      if (::waitpid(*pid, &status, WNOHANG) == *pid) exited = true;
    }
  }
  if (!exited) {
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Unhooks the callback while the eventfd is still open; a write after its close could reach an
  // unrelated file given the same number.
  on_done.Reset();

  Status result = ExitStatus(status);
  // A command that succeeded before the kill reached it stays a success. Otherwise the message
  // keeps the wait result and the context's reason becomes its cause.
  if (!result.ok() && killed) {
    if (auto reason = ctx.Err()) result = Error::WithCause(result.error().message(), *reason);
  }
  return {output.Take(), result};
}

bool LocalExecutor::FileExists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

SizeResult LocalExecutor::GetFileSize(std::string_view path) {
  SizeResult r;
  r.status = Walk(std::string(path), r.bytes);
  return r;
}

}  // namespace dm
