// Runs the built data_manager as a child process for the black-box tests:
// in a given directory, with exactly the given environment, its standard
// output and standard error collected while it runs (or standard error
// sent to a file), so a test can wait for a record, signal the process and
// collect its exit status. RunInTerminal gives the child a pseudo-terminal
// as its standard output and standard error instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dm::testing_commands {

using Env = std::map<std::string, std::string>;

struct ChildOptions {
  std::string cwd;
  Env env;
  // When not empty, standard error goes to this file instead of a pipe.
  std::string stderr_file;
};

class Child {
 public:
  // `args` excludes the program name. Returns nullptr when the process
  // cannot be started.
  static std::unique_ptr<Child> Start(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const ChildOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until standard error holds `text`; false on timeout or when the
  // process ended without writing it.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout);
  // Waits until the process catches every one of `signals` (as
  // /proc/<pid>/status reports in SigCgt).
  bool WaitUntilCatching(const std::vector<int>& signals, std::chrono::milliseconds timeout);

  void Signal(int signo);
  // Waits for the end of the process and returns its exit status (128 +
  // signal number when a signal ended it). On timeout the process is
  // killed and -1 is returned.
  int Wait(std::chrono::milliseconds timeout);

  std::string out() const;
  std::string err() const;

 private:
  Child() = default;
  void Read(int out_fd, int err_fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool eof_ = false;
  std::string out_;
  std::string err_;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

// Starts, waits (killing it after `timeout`) and collects.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const ChildOptions& options,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs the program with a pseudo-terminal (output post-processing off, so
// the bytes arrive as written) as standard output and standard error; `out`
// holds everything it wrote there.
RunResult RunInTerminal(const std::string& program, const std::vector<std::string>& args,
                        const ChildOptions& options,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace dm::testing_commands
