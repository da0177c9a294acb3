/*
 * Runs programs as child processes with a given argument list, environment and working directory,
 * and collects their output and exit status. Child::Start forks and hands the pipes' read ends to
 * a reader thread, which appends to the output strings under mu_ and notifies changed_, so callers
 * can watch text arrive. Wait reaps the process and then joins that thread, so the output is
 * complete once it returns. RunInTerminal does without Child: it reads a pseudo-terminal in the
 * calling thread.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dm::testing_commands {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the strings that the null-terminated arrays for execve point into. Each pointer array is
// filled only once its string vector is complete, since growth could move the characters. It is
// built before the fork, so the child allocates nothing for it.
struct Argv {
  std::vector<std::string> strings;
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;

  Argv(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    strings.push_back(program);
    strings.insert(strings.end(), args.begin(), args.end());
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Follows the shell's convention: exit code 3 gives 3, death by SIGTERM (15) gives 128 + 15 = 143.
int DecodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// The SigCgt mask of a process, or 0 when it cannot be read.
unsigned long long CaughtSignals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  return 0;
}

}  // namespace

std::unique_ptr<Child> Child::Start(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const ChildOptions& options) {
  int out_pipe[2];
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the pipe ends out of other programs; a stray write end would hold back end
  // of file. The copies made by dup2 lack the flag and survive execve.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return nullptr;
  int err_file = -1;
  if (options.stderr_file.empty()) {
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return nullptr;
  } else {
    err_file = open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_file < 0) return nullptr;
  }
  Argv a(program, args, options.env);

  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_file >= 0 ? err_file : err_pipe[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // The test runner may have blocked or ignored signals; the daemon
    // must start with their default effects.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), a.argv.data(), a.envp.data());
    _exit(127);
  }
  // The parent has to drop its own write ends, or the reader would never see end of file.
  close(out_pipe[1]);
  if (err_file >= 0) close(err_file);
  if (err_pipe[1] >= 0) close(err_pipe[1]);

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->reader_ =
      std::thread([c = child.get(), o = out_pipe[0], e = err_pipe[0]] { c->Read(o, e); });
  return child;
}

// A zero timeout kills a child that is still running at the first check.
Child::~Child() {
  if (!reaped_) Wait(std::chrono::milliseconds(0));
  if (reader_.joinable()) reader_.join();
}

// Runs on the reader thread until both streams end. With stderr going to a file err_fd is -1,
// which poll skips, so just one stream is counted.
void Child::Read(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int open_fds = err_fd >= 0 ? 2 : 1;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
      changed_.notify_all();
    }
  }
  // eof_ releases a waiter whose text can no longer come.
  std::lock_guard<std::mutex> lock(mu_);
  eof_ = true;
  changed_.notify_all();
}

// Searches all of err_ on each wakeup, so text split between two reads is still found. The second
// search tells a match from end of file or a timeout.
bool Child::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return err_.find(text) != std::string::npos || eof_;
  }) && err_.find(text) != std::string::npos;
}

bool Child::WaitUntilCatching(const std::vector<int>& signals, std::chrono::milliseconds timeout) {
  unsigned long long want = 0;
  // Signal s is bit s - 1: SIGINT (2) and SIGTERM (15) together give 0x4002.
  for (int s : signals) want |= 1ULL << (s - 1);
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if ((CaughtSignals(pid_) & want) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void Child::Signal(int signo) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) kill(pid_, signo);
}

// Polls with WNOHANG so the deadline can be kept; a child that overruns it is killed, reaped and
// reported as -1. Later calls return the stored status.
int Child::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = Clock::now() + timeout;
  int wstatus = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(wstatus);
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &wstatus, 0);
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  if (reader_.joinable()) reader_.join();
  return status_;
}

std::string Child::out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Child::err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const ChildOptions& options, std::chrono::milliseconds timeout) {
  RunResult r;
  std::unique_ptr<Child> child = Child::Start(program, args, options);
  if (child == nullptr) return r;
  r.status = child->Wait(timeout);
  r.out = child->out();
  r.err = child->err();
  return r;
}

RunResult RunInTerminal(const std::string& program, const std::vector<std::string>& args,
                        const ChildOptions& options, std::chrono::milliseconds timeout) {
  RunResult r;
  struct termios raw;
  std::memset(&raw, 0, sizeof raw);
  // Raw mode turns off output processing, so "\n" doesn't arrive as "\r\n".
  cfmakeraw(&raw);
  struct winsize size = {24, 200, 0, 0};
  Argv a(program, args, options.env);
  int master = -1;
  // The terminal serves as the child's stdin, stdout and stderr, so both outputs land in r.out and
  // r.err stays untouched.
  pid_t pid = forkpty(&master, nullptr, &raw, &size);
  if (pid < 0) return r;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(program.c_str(), a.argv.data(), a.envp.data());
    _exit(127);
  }
  const auto deadline = Clock::now() + timeout;
  bool killed = false;
  for (;;) {
    pollfd pfd = {master, POLLIN, 0};
    int n = poll(&pfd, 1, 100);
    if (n > 0) {
      char buf[8192];
      ssize_t got = read(master, buf, sizeof buf);
      if (got > 0) {
        r.out.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // EIO once the last holder of the terminal has gone
    }
    if (Clock::now() >= deadline && !killed) {
      // The loop goes on after the kill to collect what the terminal still holds.
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  close(master);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  r.status = killed ? -1 : DecodeStatus(wstatus);
  return r;
}

}  // namespace dm::testing_commands
