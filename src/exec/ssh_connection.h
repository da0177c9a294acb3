// SshConnection drives one connected, authenticated libssh session. A libssh
// session must not be used from several threads, so one owner thread does
// all the work on it: it opens a channel per command, multiplexes their
// output, exit statuses and closes with ssh_event, and hands each result
// back to the waiting caller. Run may be called from any thread.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "exec/executor.h"

namespace dm {

struct CancelTimings {
  // After the "TERM" request, how long the command may take to end.
  Duration signal_grace = std::chrono::seconds(5);
  // After the forced close, how long its result may take to arrive.
  Duration close_grace = std::chrono::seconds(5);
};

class SshConnection {
 public:
  // Takes ownership of `session`, which must be connected, authenticated
  // and in non-blocking mode.
  SshConnection(ssh_session session, CancelTimings timings = {});
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Runs `command` on its own channel. The failure is "create session: %w"
  // when no channel opens, "Process exited with status N" (or "... from
  // signal S") for a failed command, the transport's error when the
  // connection drops, and when `ctx` ends first one of "command cancelled:
  // %w (output: %s)", "command cancelled and force closed: %w (output: %s)"
  // and "command cancelled and cleanup timeout: %w" around the context's
  // end reason. The forced close hands back the output collected so far at
  // once (the server sends nothing on a channel we closed); the cleanup
  // timeout is left for a connection thread that cannot act in time.
  // ExecOptions::on_output runs on the owner thread; with hold_input the
  // channel's input is closed (end of file) together with the "TERM"
  // request, or when the channel or the connection closes.
  CommandResult Run(const Context& ctx, std::string_view command, const ExecOptions& options);

  // Ends the connection; commands still running fail. A second call fails.
  Status Close();

  struct Command;

 private:
  enum class OpKind { kStart, kSignal, kForceClose, kRelease };
  struct Op {
    OpKind kind;
    std::shared_ptr<Command> command;
  };

  std::optional<Error> Submit(OpKind kind, const std::shared_ptr<Command>& command);
  void Loop();
  void Handle(const Op& op);
  void Progress();
  void Advance(Command& c);
  void Finish(Command& c);
  void FreeChannel(Command& c);
  void FailAll(const Error& err);
  bool Alive();

  ssh_session session_;
  const CancelTimings timings_;
  ssh_event event_ = nullptr;
  int wake_fd_ = -1;
  ssh_counter_struct socket_counter_{};
  ssh_counter_struct packet_counter_{};

  std::mutex mu_;
  std::vector<Op> ops_;        // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  std::optional<Error> dead_;  // guarded by mu_

  std::vector<std::shared_ptr<Command>> active_;  // owner thread only
  std::thread thread_;
};

}  // namespace dm
