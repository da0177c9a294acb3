// DatasetLock is the one owner of a dataset on the ML server: an exclusive
// flock(1) on <ml_data_dir>/.incoming/<name>:lock, taken by a holder command
// that runs on the ML server's executor for as long as the lock is held.
// The holder's life is bound to its caller (ExecOptions::hold_input): it
// reads a standard input that reaches end of file when the lock is
// released, when the SSH connection drops, or when this process dies by
// any signal, and the kernel frees the lock with the holder. So a lock is
// held across any number of separate commands on other channels, and no
// lock outlives the process or session that took it.
//
// Whoever changes a dataset's path or its staging directory on the ML
// server holds its lock: a fetch from its first check to the rename, the
// cleanup while it archives a dataset or removes a partial copy.
//
// A DatasetLock is a move-only RAII handle for one owner thread; locks of
// different datasets (or the same one, in different processes) may be
// taken from any threads at once. The executor must outlive every lock
// taken through it.
//
// From the cleanup, per dataset it is about to archive (after listing):
//
//   Result<std::optional<DatasetLock>> lock =
//       TryLockDataset(*ml_, ctx_, config_.MLDataDir, name);
//   if (!lock.ok()) {             // the lock could not be looked at
//     log.Warn("...", "dataset", name, "error", lock.error());
//     continue;
//   }
//   if (!lock->has_value()) {     // held by a fetch or another cleanup
//     log.Info("...", "dataset", name);
//     continue;                   // skip it: never touch a locked dataset
//   }
//   // Under the lock: check the dataset still stands where the listing
//   // saw it, then move it. The lock goes when `lock` leaves the scope.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "exec/executor.h"
#include "logging/logger.h"

namespace dm {

class DatasetLock {
 public:
  // Holds nothing.
  DatasetLock() = default;
  DatasetLock(DatasetLock&& other) noexcept = default;
  // Releases what this handle held, then takes over `other`'s lock.
  DatasetLock& operator=(DatasetLock&& other) noexcept;
  ~DatasetLock() { Release(); }

  bool held() const { return holder_ != nullptr; }
  const std::string& dataset() const;

  // Ends the holder and waits for its command to end, so that the lock is
  // free when this returns (over SSH once the server reported the holder's
  // exit, bounded by the SSH client's cancel grace). Idempotent.
  void Release();

  // No error while the holder still runs; once it has ended on its own
  // (the connection dropped, someone killed it) the lock may belong to
  // another, and this says why.
  Status Check() const;

  struct Holder;

 private:
  friend Result<std::optional<DatasetLock>> TryLockDataset(Executor&, const Context&,
                                                           std::string_view, std::string_view);
  friend Result<DatasetLock> LockDataset(Executor&, const Context&, std::string_view,
                                         std::string_view, const Logger&);
  explicit DatasetLock(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}

  std::shared_ptr<Holder> holder_;
};

// Takes the lock of `name` when it is free and returns it; returns nullopt
// at once when another holds it. Fails when the lock cannot be looked at
// (for example "refusing to use <ml_data_dir>/.incoming: not a directory")
// or `ctx` ends first.
Result<std::optional<DatasetLock>> TryLockDataset(Executor& ml, const Context& ctx,
                                                  std::string_view ml_data_dir,
                                                  std::string_view name);

// Takes the lock of `name`, waiting while another holds it until `ctx`
// ends (its deadline bounds the wait on the ML server too). Logs "waiting
// for dataset lock" once when it has to wait. Fails as TryLockDataset, and
// with "timed out waiting for the lock of dataset <name>: ..." when the
// wait runs out.
Result<DatasetLock> LockDataset(Executor& ml, const Context& ctx, std::string_view ml_data_dir,
                                std::string_view name, const Logger& log);

}  // namespace dm
