// The dataset fetch: deadline and retries around single attempts that
// check the name and the space, then copy from the NAS through a staging
// directory and keep the transfer and dataset records.
#include <chrono>

#include "common/data_fetch_error.h"
#include "common/name_rule.h"
#include "common/path.h"
#include "common/printf.h"
#include "core/commands.h"
#include "core/data_manager.h"
#include "queue/program_metrics.h"
#include "telemetry/exec_metrics.h"
#include "telemetry/process_io.h"

namespace dm {

namespace {

// Enough of the transfer's output (rsync --progress writes much) to show
// what happened; the capture keeps its head and tail.
constexpr size_t kTransferOutputCap = size_t{1} << 20;

}  // namespace

Status DataManager::FetchDataset(std::string_view job_name, std::string_view dataset_name,
                                 FetchOutcome* outcome) {
  return FetchDataset(ctx_, job_name, dataset_name, outcome);
}

Status DataManager::FetchDataset(const Context& ctx, std::string_view job_name,
                                 std::string_view dataset_name, FetchOutcome* outcome) {
  FetchOutcome result;
  const auto start = std::chrono::steady_clock::now();
  auto [fetch_ctx, cancel] = Context::WithTimeout(ctx, fetch_timeout_);
  auto attempt = [&, ctx = fetch_ctx]() {
    result = FetchOutcome{FetchOutcome::Kind::kFailed, 0, Duration::zero(), result.attempts + 1};
    return FetchDatasetInternal(ctx, job_name, dataset_name, result.attempts, result);
  };
  Status st = retry_waiter_ ? Retry(fetch_ctx, retry_, attempt, retry_waiter_)
                            : Retry(fetch_ctx, retry_, attempt);
  cancel();
  if (!st.ok()) result.kind = FetchOutcome::Kind::kFailed;
  result.elapsed = std::chrono::steady_clock::now() - start;
  if (outcome != nullptr) *outcome = result;
  return st;
}

Status DataManager::FetchDatasetInternal(const Context& ctx, std::string_view job_name,
                                         std::string_view dataset_name, int attempt,
                                         FetchOutcome& outcome) {
  const std::string name(dataset_name);
  if (Status st = ValidateJobName(name); !st.ok()) {
    return NewDataFetchError(name, std::string(job_name),
                             Errorf("invalid dataset name: %w", st.error()));
  }
  Logger log = logger_.Job(ctx, job_name, "").With("attempt", attempt);
  log.Info("fetching dataset", "dataset", name);

  if (Status st = ValidateDatasetWithCleanup(name); !st.ok()) {
    return NewDataFetchError(name, std::string(job_name),
                             Errorf("dataset size validation failed: %w", st.error()));
  }

  TransferPlan plan;
  plan.ml_data_dir = config_.MLDataDir;
  plan.nas_path = JoinPath(config_.NASDataDir, name);
  plan.ml_path = JoinPath(config_.MLDataDir, name);
  plan.staging = JoinPath(JoinPath(config_.MLDataDir, kStagingDirName), name);
  plan.nas_user = config_.NASUser;
  plan.nas_host = config_.NASHost;

  if (!nas_->FileExists(plan.nas_path)) {
    return NewDataFetchError(name, std::string(job_name), Error("dataset not found on NAS"));
  }
  if (ml_->FileExists(plan.ml_path)) {
    log.Info("dataset already on ML server", "dataset", name);
    UpdateLastAccess(name);
    outcome.kind = FetchOutcome::Kind::kPresent;
    return OkStatus();
  }

  int64_t size = 0;
  if (SizeResult sr = nas_->GetFileSize(plan.nas_path); sr.ok()) {
    size = sr.bytes;
  } else {
    log.Warn("could not get dataset size", "dataset", name, "error", sr.status.error());
  }

  log.Info("transferring dataset", "dataset", name, "size_gb", BytesToGB(size), "nas_path",
           plan.nas_path, "ml_path", plan.ml_path);
  if (store_ != nullptr) {
    if (Status st = store_->RecordTransferStart(ctx_, name, job_name, size); !st.ok()) {
      log.Warn("failed to record transfer start in Redis", "error", st.error());
    }
  }
  if (transfer_observer_) {
    transfer_observer_({TransferEvent::Kind::kStarted, name, size, OkStatus(), plan.staging});
  }

  const std::string command = TransferCommand(plan);
  Result<IOStats> io_before = ReadProcessIO();
  const auto start = std::chrono::steady_clock::now();
  ExecOptions exec_options;
  exec_options.output_cap = kTransferOutputCap;
  CommandResult result = ExecWithMetrics(logger_, "dataset transfer", Duration::zero(), [&] {
    return ml_->ExecContext(ctx, command, exec_options);
  });
  const auto duration = std::chrono::steady_clock::now() - start;
  if (transfer_observer_) {
    transfer_observer_({TransferEvent::Kind::kFinished, name, size, result.status, plan.staging});
  }

  auto log_io = [&] {
    if (!io_before.ok()) return;
    Result<IOStats> io_after = ReadProcessIO();
    if (!io_after.ok()) return;
    IOStats diff = DiffIO(*io_before, *io_after);
    log.Debug("transfer io stats", "dataset", name, "read_bytes", diff.ReadBytes, "write_bytes",
              diff.WriteBytes);
  };

  RecordTransfer(result.ok(), size);
  if (!result.ok()) {
    const Error& err = result.status.error();
    log.Error("transfer failed", "dataset", name, "duration", duration, "error", err, "output",
              result.output);
    log_io();
    if (store_ != nullptr) {
      if (Status st = store_->RecordTransferFailure(ctx_, name, err); !st.ok()) {
        log.Warn("failed to record transfer failure in Redis", "error", st.error());
      }
    }
    return err;
  }

  log.Info("transfer complete", "dataset", name, "duration", duration, "size_gb", BytesToGB(size));
  log_io();
  if (store_ != nullptr) {
    if (Status st = store_->RecordTransferComplete(ctx_, name, duration); !st.ok()) {
      log.Warn("failed to record transfer completion in Redis", "error", st.error());
    }
  }
  SaveDatasetInfo(name, size);
  outcome.kind = FetchOutcome::Kind::kCopied;
  outcome.bytes = size;
  return OkStatus();
}

void DataManager::SaveDatasetInfo(const std::string& name, int64_t size) {
  if (store_ == nullptr) return;
  DatasetInfo info;
  info.name = name;
  info.size_bytes = size;
  info.location = "ml";
  info.last_access = clock_->Now();
  if (Status st = store_->SaveDatasetInfo(ctx_, info); !st.ok()) {
    ManagerJobLogger().Warn("failed to save dataset info to Redis", "dataset", name, "error",
                            st.error());
  }
}

void DataManager::UpdateLastAccess(const std::string& name) {
  if (store_ == nullptr) return;
  if (Status st = store_->UpdateLastAccess(ctx_, name); !st.ok()) {
    ManagerJobLogger().Warn("failed to update last access in Redis", "dataset", name, "error",
                            st.error());
  }
}

}  // namespace dm
