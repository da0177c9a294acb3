/*
 * Lets several callers run commands at once over one libssh session that a single thread drives.
 * Run queues a start operation and sleeps on its command's condition variable, while an eventfd
 * wakes the loop. The loop handles the queue, takes each channel through open, exec and input, and
 * posts a result once the remote side closes it. If the context ends first, Run queues a signal, a
 * forced close and a release in turn. The connection's mu_ guards queue and end state; a command's
 * mu guards what its caller waits for.
 */
#include "exec/ssh_connection.h"

#include <libssh/callbacks.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/plain_log.h"
#include "common/printf.h"
#include "exec/capped_output.h"

namespace dm {

// Shared between the caller and the owner thread, and kept alive by whichever holds it last.
// Command text, input and callback are copies, because the caller may return while the channel
// still exists.
struct SshConnection::Command {
  Command(std::string_view cmd, const ExecOptions& options)
      : command(cmd),
        on_output(options.on_output),
        hold_input(options.hold_input),
        input(options.input),
        output(options.output_cap) {}

  const std::string command;
  const std::function<void(std::string_view)> on_output;
  const bool hold_input;
  const std::string input;

  // Owner thread only.
  enum class Phase { kOpening, kExecRequested, kRunning, kDone };
  // Moves forward only. A command in kDone has no channel any more and is dropped from active_ by
  // the next Progress.
  Phase phase = Phase::kOpening;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  CappedOutput output;
  std::optional<int> exit_status;
  std::string exit_signal;
  bool remote_closed = false;
  bool locally_closed = false;
  bool eof_sent = false;
  size_t input_sent = 0;   // bytes of `input` written to the channel
  bool abandoned = false;  // the caller no longer waits

  // Shared with the caller.
  std::mutex mu;
  std::condition_variable cv;
  // At most one of open_error and result is set, and only once; PostResult and PostOpenError see
  // to that.
  std::optional<Error> open_error;
  std::optional<CommandResult> result;
  bool ctx_done = false;
};

namespace {

using Command = SshConnection::Command;

// Runs on the owner thread for stdout and stderr alike, which is how the two get combined. A
// callback that waits for another Run on this connection would block the thread that has to serve
// it. Returning len tells libssh that the whole piece was consumed.
int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
  auto& c = *static_cast<Command*>(userdata);
  std::string_view piece(static_cast<const char*>(data), len);
  c.output.Append(piece);
  if (c.on_output) c.on_output(piece);
  return static_cast<int>(len);
}

void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<Command*>(userdata)->exit_status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                  void* userdata) {
  static_cast<Command*>(userdata)->exit_signal = signal != nullptr ? signal : "";
}

// Only sets a flag. Progress calls Finish later, since freeing the channel here would remove it
// while libssh is still working on it.
void OnClose(ssh_session, ssh_channel, void* userdata) {
  static_cast<Command*>(userdata)->remote_closed = true;
}

int OnWake(socket_t fd, int, void*) {
  uint64_t n;
  // A read resets the eventfd counter to zero and the next one fails with EAGAIN, which ends the
  // loop; this relies on EFD_NONBLOCK. Several writes may merge into one wake-up, so Loop takes
  // the whole queue each time.
  while (::read(fd, &n, sizeof n) > 0) {
  }
  return 0;
}

int SignalNumber(const std::string& name) {
  static const std::map<std::string, int> numbers = {
      {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
      {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
  auto it = numbers.find(name);
  // An unknown name gives 0, so the reported status is then plain 128.
  return it == numbers.end() ? 0 : it->second;
}

Status CommandStatus(const Command& c) {
  // An exit status wins over a signal. For a command ended by TERM, which is 15, the signal branch
  // reports 128 + 15 = 143.
  if (c.exit_status) {
    if (*c.exit_status == 0) return OkStatus();
    return Error(Sprintf("Process exited with status %d", *c.exit_status));
  }
  if (!c.exit_signal.empty()) {
    return Error(Sprintf("Process exited with status %d from signal %s",
                         128 + SignalNumber(c.exit_signal), c.exit_signal));
  }
  return Error("wait: remote command exited without exit status or exit signal", ErrorKind::kIO);
}

void PostResult(Command& c, CommandResult result) {
  {
    std::lock_guard<std::mutex> lock(c.mu);
    // The first outcome stands. After a forced close has answered the caller, a later Finish or
    // FailAll for the same command changes nothing.
    if (c.result || c.open_error) return;
    c.result = std::move(result);
  }
  c.cv.notify_all();
}

void PostOpenError(Command& c, Error err) {
  {
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.result || c.open_error) return;
    c.open_error = std::move(err);
  }
  c.cv.notify_all();
}

Error SessionError(ssh_session session, std::string_view fallback) {
  const char* text = ssh_get_error(session);
  return Error(text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback),
               ErrorKind::kIO);
}

}  // namespace

SshConnection::SshConnection(ssh_session session, CancelTimings timings)
    : session_(session), timings_(timings) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ssh_set_counters(session_, &socket_counter_, &packet_counter_);
  event_ = ssh_event_new();
  // The chain stops at the first failure. Without a working loop no thread is started, and Submit
  // hands the error in dead_ to each caller.
  bool ready = wake_fd_ >= 0 && event_ != nullptr &&
               ssh_event_add_session(event_, session_) == SSH_OK &&
               ssh_event_add_fd(event_, wake_fd_, POLLIN, OnWake, nullptr) == SSH_OK;
  if (!ready) {
    dead_ = Error("ssh: cannot set up the connection's event loop", ErrorKind::kIO);
    return;
  }
  // Started last, because Loop uses the session, the event and the wake descriptor from its first
  // round.
  thread_ = std::thread([this] { Loop(); });
}

// After an explicit Close this second call only returns an error, which is dropped.
SshConnection::~SshConnection() {
  Status s = Close();
  (void)s;
}

std::optional<Error> SshConnection::Submit(OpKind kind, const std::shared_ptr<Command>& command) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the same lock that Alive holds when it sets dead_ and empties the queue, so an
    // operation is either refused here or found there.
    if (dead_) return dead_;
    if (stopping_) return Error("ssh: connection closed", ErrorKind::kIO);
    ops_.push_back({kind, command});
  }
  // The write comes after the push, so a loop woken by it finds the operation in the queue.
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;
  return std::nullopt;
}

CommandResult SshConnection::Run(const Context& ctx, std::string_view command,
                                 const ExecOptions& options) {
  auto cmd = std::make_shared<Command>(command, options);
  if (auto err = Submit(OpKind::kStart, cmd)) return {"", Errorf("create session: %w", *err)};

  // The callback holds a plain pointer, so it must not outlive cmd. Locals are destroyed in
  // reverse order: first the lock declared below, then this registration, then the reference to
  // the command.
  ContextCallback on_done = ctx.OnDone([c = cmd.get()] {
    {
      std::lock_guard<std::mutex> lock(c->mu);
      // Set under the lock, so the change cannot fall between the waiter's check and its going to
      // sleep, which would lose the notification.
      c->ctx_done = true;
    }
    c->cv.notify_all();
  });

  std::unique_lock<std::mutex> lock(cmd->mu);
  auto finished = [&] { return cmd->result.has_value() || cmd->open_error.has_value(); };
  cmd->cv.wait(lock, [&] { return finished() || cmd->ctx_done; });
  // Outcomes are looked at before the context, so a command that finished just as the context
  // ended still returns its own result.
  if (cmd->open_error) return {"", Errorf("create session: %w", *cmd->open_error)};
  if (cmd->result) return std::move(*cmd->result);

  // The context ended first: ask the command to stop, then close its
  // channel, then give up on it.
  Error reason = ctx.Err().value_or(CancelledError());
  // The lock is given up while queueing, so the owner thread can post an outcome meanwhile. One
  // that arrives in this gap is not lost, as wait_for tests its condition before sleeping.
  lock.unlock();
  Submit(OpKind::kSignal, cmd);
  lock.lock();
  if (cmd->cv.wait_for(lock, timings_.signal_grace, finished)) {
    if (cmd->open_error) return {"", Errorf("create session: %w", *cmd->open_error)};
    // Moved into a local first, because the text is needed twice: as the output and inside the
    // message.
    std::string out = std::move(cmd->result->output);
    return {out, Errorf("command cancelled: %w (output: %s)", reason, out)};
  }
  lock.unlock();
  Submit(OpKind::kForceClose, cmd);
  lock.lock();
  bool arrived = cmd->cv.wait_for(lock, timings_.close_grace, finished);
  lock.unlock();
  // Sent whether or not an answer came, since this operation lets the owner thread free the
  // channel.
  Submit(OpKind::kRelease, cmd);
  lock.lock();
  if (arrived) {
    if (cmd->open_error) return {"", Errorf("create session: %w", *cmd->open_error)};
    std::string out = std::move(cmd->result->output);
    return {out, Errorf("command cancelled and force closed: %w (output: %s)", reason, out)};
  }
  // Reached when the owner thread has not answered even the forced close in time. No output is
  // returned, because the buffer belongs to that thread.
  return {"", Errorf("command cancelled and cleanup timeout: %w", reason)};
}

Status SshConnection::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error("ssh: connection already closed", ErrorKind::kIO);
    closed_ = true;
    stopping_ = true;
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;
  }
  // The join has to precede the clean-up below: until the loop has ended it uses the event, the
  // session and the descriptor. The loop's last step frees the channels, so none is left when the
  // session goes.
  if (thread_.joinable()) thread_.join();
  if (event_ != nullptr) {
    ssh_event_remove_fd(event_, wake_fd_);
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  ssh_disconnect(session_);
  ssh_free(session_);
  session_ = nullptr;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  return OkStatus();
}

void SshConnection::Loop() {
  // A write to a peer that went away must fail with EPIPE, not end the
  // process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  for (;;) {
    std::vector<Op> ops;
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Swapping keeps the lock short and lets Handle run without it, so callers can go on
      // queueing.
      ops.swap(ops_);
      stop = stopping_;
    }
    for (const Op& op : ops) Handle(op);
    // Runs once more even when stopping, so a command whose close has already arrived gets its
    // real result instead of the closing error.
    Progress();
    if (stop) break;
    if (!Alive()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An operation queued since the swap is handled without polling, so it does not wait out the
      // poll if its wake-up has already been read.
      if (!ops_.empty()) continue;
    }
    // Returns early on socket traffic or a wake-up; the 1000 ms merely bound an idle round.
    ssh_event_dopoll(event_, 1000);
    Progress();
    if (!Alive()) return;
  }
  FailAll(Error("ssh: connection closed", ErrorKind::kIO));
}

bool SshConnection::Alive() {
  int status = ssh_get_status(session_);
  if (ssh_is_connected(session_) && (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0) return true;
  Error err = Errorf("ssh: connection lost: %w", SessionError(session_, "disconnected"));
  std::vector<Op> late;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dead_ = err;
    late.swap(ops_);
  }
  for (const Op& op : late) {
    // Only a start has a caller that nobody has answered yet, as its command never reached
    // active_. The other kinds refer to commands that FailAll or an earlier step answers.
    if (op.kind == OpKind::kStart) PostOpenError(*op.command, err);
  }
  FailAll(err);
  return false;
}

void SshConnection::Handle(const Op& op) {
  Command& c = *op.command;
  switch (op.kind) {
    case OpKind::kStart: {
      c.channel = ssh_channel_new(session_);
      if (c.channel == nullptr) {
        c.phase = Command::Phase::kDone;
        PostOpenError(c, SessionError(session_, "ssh: cannot create channel"));
        return;
      }
      // The callbacks are attached before the channel opens, so no data or exit status can arrive
      // unobserved. Their userdata stays valid because active_ holds a reference to the command.
      ssh_callbacks_init(&c.callbacks);
      c.callbacks.userdata = &c;
      c.callbacks.channel_data_function = OnData;
      c.callbacks.channel_exit_status_function = OnExitStatus;
      c.callbacks.channel_exit_signal_function = OnExitSignal;
      c.callbacks.channel_close_function = OnClose;
      ssh_set_channel_callbacks(c.channel, &c.callbacks);
      c.phase = Command::Phase::kOpening;
      active_.push_back(op.command);
      return;
    }
    case OpKind::kSignal:
      if (c.phase == Command::Phase::kDone || c.remote_closed) return;
      // There is no process to signal before the exec request is accepted. Run then waits out its
      // first grace period and goes on to the forced close.
      if (c.phase != Command::Phase::kRunning) {
        PlainLogf("failed to send SIGTERM: %v", Error("ssh: command has not started yet"));
        return;
      }
      // A command holding its input open ends at its end of file, whoever
      // the session's user is (signals reach only non-root sessions).
      if (c.hold_input && !c.eof_sent) {
        ssh_channel_send_eof(c.channel);
        c.eof_sent = true;
      }
      if (ssh_channel_request_send_signal(c.channel, "TERM") == SSH_ERROR) {
        PlainLogf("failed to send SIGTERM: %v",
                  SessionError(session_, "ssh: signal request failed"));
      }
      return;
    case OpKind::kForceClose:
      if (c.phase == Command::Phase::kDone || c.locally_closed) return;
      if (c.phase == Command::Phase::kOpening) {
        // Nothing to close yet; the channel goes once its opening ends.
        c.abandoned = true;
        PostResult(
            c, {c.output.Take(), Error("ssh: session closed before it opened", ErrorKind::kIO)});
        return;
      }
      c.locally_closed = true;
      if (ssh_channel_close(c.channel) == SSH_ERROR) {
        PlainLogf("failed to force close session: %v", SessionError(session_, "ssh: close failed"));
      }
      // Nothing more arrives on a channel once we have closed it (OpenSSH
      // does not even answer the close while the command lives on), so the
      // output so far is final.
      PostResult(c, {c.output.Take(),
                     Error("wait: remote command exited without exit status or exit signal",
                           ErrorKind::kIO)});
      return;
    case OpKind::kRelease:
      c.abandoned = true;
      if (c.locally_closed) {
        // The forced close already ended the channel; closing it again
        // fails, as the caller expects.
        PlainLogf("session close error (may be expected): %v",
                  Error("ssh: session already closed", ErrorKind::kIO));
      }
      // A channel still opening is left alone: Advance frees it when the opening ends and it finds
      // the command abandoned.
      if (c.phase == Command::Phase::kExecRequested || c.phase == Command::Phase::kRunning) {
        FreeChannel(c);
        c.phase = Command::Phase::kDone;
      }
      return;
  }
}

void SshConnection::Progress() {
  // A call for one channel may process packets for another, so go round
  // again until a pass reads nothing new.
  for (int passes = 0;;) {
    uint64_t before = socket_counter_.in_bytes + packet_counter_.in_packets;
    for (size_t i = 0; i < active_.size(); ++i) Advance(*active_[i]);
    if (socket_counter_.in_bytes + packet_counter_.in_packets == before) break;
    // While output streams in, the next poll comes soon anyway.
    if (++passes == 8) break;
  }
  // Done after the passes, so output read in them is already in the buffer when the result is
  // posted.
  for (auto& c : active_) {
    if (c->phase != Command::Phase::kDone && c->remote_closed) Finish(*c);
  }
  active_.erase(std::remove_if(active_.begin(), active_.end(),
                               [](const auto& c) { return c->phase == Command::Phase::kDone; }),
                active_.end());
}

void SshConnection::Advance(Command& c) {
  if (c.phase == Command::Phase::kOpening) {
    int rc = ssh_channel_open_session(c.channel);
    // SSH_AGAIN keeps the phase, and the same request is continued in a later pass.
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      Error err = SessionError(session_, "ssh: channel open failed");
      FreeChannel(c);
      c.phase = Command::Phase::kDone;
      PostOpenError(c, err);
      return;
    }
    if (c.abandoned) {
      FreeChannel(c);
      c.phase = Command::Phase::kDone;
      return;
    }
    c.phase = Command::Phase::kExecRequested;
  }
  // A forced close can come while the request is pending; the flag keeps it from being repeated on
  // a closed channel.
  if (c.phase == Command::Phase::kExecRequested && !c.locally_closed) {
    int rc = ssh_channel_request_exec(c.channel, c.command.c_str());
    if (rc == SSH_AGAIN) return;
    if (rc != SSH_OK) {
      Error err =
          Errorf("ssh: exec request failed: %w", SessionError(session_, "refused by the server"));
      // The channel did open, so this is posted as a result and Run does not prefix it with
      // "create session".
      PostResult(c, {c.output.Take(), err});
      FreeChannel(c);
      c.phase = Command::Phase::kDone;
      return;
    }
    c.phase = Command::Phase::kRunning;
  }
  // Nothing may be written after an end of file, so input left over when kSignal sent one stays
  // unsent.
  if (c.phase != Command::Phase::kRunning || c.locally_closed || c.eof_sent) return;
  // The command reads its input, then an end of file, or an input held
  // open until the call ends. The channel takes what its window allows.
  while (c.input_sent < c.input.size()) {
    // For 70000 bytes of input the pieces offered are 32768, 32768 and 4464, if the channel takes
    // each in full.
    const size_t piece = std::min<size_t>(c.input.size() - c.input_sent, 32 * 1024);
    int n =
        ssh_channel_write(c.channel, c.input.data() + c.input_sent, static_cast<uint32_t>(piece));
    if (n == SSH_ERROR) {
      // Treats the input as finished instead of failing the command, because a command may end
      // without reading it all; its exit status decides the result.
      c.input_sent = c.input.size();
    } else if (n <= 0) {
      // The window is full. input_sent keeps the position, and a later pass continues from there.
      return;
    } else {
      c.input_sent += static_cast<size_t>(n);
    }
  }
  if (!c.hold_input) {
    ssh_channel_send_eof(c.channel);
    c.eof_sent = true;
  }
}

void SshConnection::Finish(Command& c) {
  // Answers the caller before the channel is closed, so trouble in closing is logged but does not
  // alter the result.
  PostResult(c, {c.output.Take(), CommandStatus(c)});
  // SSH_AGAIN only means the close message is still being sent.
  if (!c.locally_closed && ssh_channel_close(c.channel) == SSH_ERROR) {
    PlainLogf("session close error (may be expected): %v",
              SessionError(session_, "ssh: close failed"));
  }
  c.locally_closed = true;
  FreeChannel(c);
  c.phase = Command::Phase::kDone;
}

void SshConnection::FreeChannel(Command& c) {
  if (c.channel == nullptr) return;
  // The callbacks point into the command, and libssh may keep a freed channel until the peer has
  // closed it. Detaching them first keeps late packets from reaching a destroyed command.
  ssh_remove_channel_callbacks(c.channel, &c.callbacks);
  ssh_channel_free(c.channel);
  c.channel = nullptr;
}

void SshConnection::FailAll(const Error& err) {
  for (auto& c : active_) {
    // A command still opening gets an open error, which Run reports as "create session"; a later
    // one keeps the output received so far next to the error.
    if (c->phase == Command::Phase::kOpening) {
      PostOpenError(*c, err);
    } else if (c->phase != Command::Phase::kDone) {
      PostResult(*c, {c->output.Take(), err});
    }
    FreeChannel(*c);
    c->phase = Command::Phase::kDone;
  }
  active_.clear();
}

}  // namespace dm
