/*
 * Runs one long-lived holder command per lock and turns the lines it prints into a lock handle or
 * an error. Acquire starts the command on its own thread, then sleeps until the output, the end of
 * the command or the end of the caller's context sets a flag in the shared Holder. On success the
 * Holder passes to a DatasetLock, whose Release cancels the command and joins the thread; on a
 * failure after the start, Acquire does both itself.
 */
#include "core/dataset_lock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/printf.h"
#include "core/commands.h"

namespace dm {

// The running holder command and what its output has said so far.
struct DatasetLock::Holder {
  std::string dataset;
  std::string lock_path;
  CancelFunc cancel;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  std::string partial_line;  // guarded by mu
  // These flags only go from false to true, so a waiter that wakes late still sees what happened.
  bool waiting = false;      // guarded by mu
  bool locked = false;       // guarded by mu
  bool held = false;         // guarded by mu
  bool timed_out = false;    // guarded by mu
  bool ended = false;        // guarded by mu
  bool caller_done = false;  // guarded by mu
  CommandResult result;      // guarded by mu, once ended

  // Output arrives in arbitrary pieces, so text is kept until its newline comes: "loc" and then
  // "ked\n" count as the one line "locked". Lines that match no marker are dropped here.
  void OnOutput(std::string_view piece) {
    {
      std::lock_guard<std::mutex> lock(mu);
      partial_line.append(piece);
      size_t nl;
      while ((nl = partial_line.find('\n')) != std::string::npos) {
        std::string_view line = std::string_view(partial_line).substr(0, nl);
        if (line == kLockLockedLine) locked = true;
        if (line == kLockHeldLine) held = true;
        if (line == kLockWaitingLine) waiting = true;
        if (line == kLockTimeoutLine) timed_out = true;
        // Erasing invalidates the view in line, so it comes after the compares.
        partial_line.erase(0, nl + 1);
      }
    }
    cv.notify_all();
  }

  // Cancels before joining, because the thread stays in ExecContext while the holder runs. The
  // caller must not hold mu: the thread takes it to store its result, and the join would deadlock.
  void Stop() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }
};

DatasetLock& DatasetLock::operator=(DatasetLock&& other) noexcept {
  if (this != &other) {
    // The old holder must be stopped before its pointer is replaced, since destroying a
    // std::thread that is still joinable terminates the process.
    Release();
    holder_ = std::move(other.holder_);
  }
  return *this;
}

const std::string& DatasetLock::dataset() const {
  // Gives the returned reference something to point to when no lock is held.
  static const std::string none;
  return holder_ != nullptr ? holder_->dataset : none;
}

void DatasetLock::Release() {
  if (holder_ == nullptr) return;
  holder_->Stop();
  holder_.reset();
}

Status DatasetLock::Check() const {
  if (holder_ == nullptr) return Error("dataset lock not held");
  std::lock_guard<std::mutex> lock(holder_->mu);
  if (!holder_->ended) return OkStatus();
  // A holder that ended with success has lost the lock as well, so both branches below return an
  // error.
  const CommandResult& r = holder_->result;
  if (!r.ok()) {
    return Errorf("lost the lock of dataset %s: %w", holder_->dataset, r.status.error());
  }
  return Errorf("lost the lock of dataset %s: its holder ended", holder_->dataset);
}

namespace {

enum class Outcome { kLocked, kHeld };

// Starts the holder and waits until it has the lock, reports it held (or
// a timeout), ends, or `ctx` ends.
Result<std::pair<Outcome, std::shared_ptr<DatasetLock::Holder>>> Acquire(
    Executor& ml, const Context& ctx, std::string_view ml_data_dir, std::string_view name,
    bool wait, const Logger* log) {
  auto h = std::make_shared<DatasetLock::Holder>();
  h->dataset = std::string(name);
  h->lock_path = DatasetLockPath(ml_data_dir, name);
  if (auto err = ctx.Err()) {
    return Errorf("failed to take the lock of dataset %s: %w", name, *err);
  }

  std::optional<double> wait_seconds;
  if (wait) {
    if (auto deadline = ctx.Deadline()) {
      // Sent as time remaining, because a steady clock reading means nothing on another machine.
      // Without a deadline it stays empty, and only the end of ctx stops the wait from this side.
      wait_seconds =
          std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now()).count();
    }
  }
  // The holder lives until it is stopped, whatever becomes of `ctx`.
  auto [holder_ctx, cancel] = Context::WithCancel(Context::Background());
  h->cancel = cancel;
  ExecOptions options;
  options.output_cap = size_t{64} << 10;
  options.hold_input = true;
  // The callbacks and the thread use a plain pointer, so the Holder must not be freed before Stop
  // has joined the thread.
  DatasetLock::Holder* raw = h.get();
  options.on_output = [raw](std::string_view piece) { raw->OnOutput(piece); };
  const std::string command = LockHolderCommand(ml_data_dir, name, wait, wait_seconds);
  // Context, command and options are captured by value because the thread goes on after this
  // function returns with the lock.
  h->thread = std::thread([raw, &ml, hctx = holder_ctx, command, options] {
    CommandResult r = ml.ExecContext(hctx, command, options);
    {
      std::lock_guard<std::mutex> lock(raw->mu);
      // Set under the same lock as the result, so whoever sees ended may read the result.
      raw->ended = true;
      raw->result = std::move(r);
    }
    raw->cv.notify_all();
  });

  // The condition variable cannot watch ctx, so its end is turned into a flag and a wakeup.
  ContextCallback on_done = ctx.OnDone([raw] {
    {
      std::lock_guard<std::mutex> lock(raw->mu);
      raw->caller_done = true;
    }
    raw->cv.notify_all();
  });

  bool logged = false;
  std::unique_lock<std::mutex> lock(h->mu);
  for (;;) {
    // Tested first: a lock that was obtained is returned even if ctx ended at the same moment.
    if (h->locked) {
      lock.unlock();
      return std::make_pair(Outcome::kLocked, h);
    }
    if (h->held || h->timed_out || h->ended || h->caller_done) break;
    if (h->waiting && !logged && log != nullptr) {
      logged = true;
      // The mutex is dropped while logging so that the holder's output is not blocked. Flags may
      // change meanwhile, hence the new round of checks before sleeping; waiting at once could
      // miss the only wakeup.
      lock.unlock();
      log->Info("waiting for dataset lock", "dataset", std::string(name), "lock", h->lock_path);
      lock.lock();
      continue;
    }
    h->cv.wait(lock);
  }
  const bool held = h->held, timed_out = h->timed_out;
  // Must come before Stop, which joins a thread that needs this mutex.
  lock.unlock();
  on_done.Reset();
  h->Stop();

  if (held) return std::make_pair(Outcome::kHeld, std::shared_ptr<DatasetLock::Holder>());
  if (timed_out) {
    return Errorf("timed out waiting for the lock of dataset %s: %w", name,
                  DeadlineExceededError());
  }
  if (auto err = ctx.Err()) {
    return Errorf("%s the lock of dataset %s: %w", wait ? "waiting for" : "failed to take", name,
                  *err);
  }
  // Readable without the mutex, as Stop has joined the thread that wrote it. The command's own
  // output is preferred to the status message when there is any.
  const CommandResult& r = h->result;
  std::string output = TrimSpace(r.output);
  if (!r.ok()) {
    return Errorf("failed to take the lock of dataset %s: %s", name,
                  output.empty() ? r.status.error().message() : output);
  }
  return Errorf("failed to take the lock of dataset %s: holder ended without the lock (%s)", name,
                output);
}

}  // namespace

Result<std::optional<DatasetLock>> TryLockDataset(Executor& ml, const Context& ctx,
                                                  std::string_view ml_data_dir,
                                                  std::string_view name) {
  auto got = Acquire(ml, ctx, ml_data_dir, name, false, nullptr);
  if (!got.ok()) return got.error();
  // Held by another is an answer, not a failure: an ok Result around an empty optional.
  if (got->first == Outcome::kHeld) return std::optional<DatasetLock>();
  return std::optional<DatasetLock>(DatasetLock(std::move(got->second)));
}

Result<DatasetLock> LockDataset(Executor& ml, const Context& ctx, std::string_view ml_data_dir,
                                std::string_view name, const Logger& log) {
  auto got = Acquire(ml, ctx, ml_data_dir, name, true, &log);
  if (!got.ok()) return got.error();
  // A waiting holder is expected to wait or time out, so a report of held becomes an error here.
  if (got->first == Outcome::kHeld) {
    return Errorf("failed to take the lock of dataset %s: reported held", name);
  }
  return DatasetLock(std::move(got->second));
}

}  // namespace dm
