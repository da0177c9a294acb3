// The dataset fetch: deadline and retries around single attempts that
// check the name and the space, then copy from the NAS through a staging
// directory and keep the transfer and dataset records.
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "common/data_fetch_error.h"
#include "common/path.h"
#include "common/printf.h"
#include "config/host_id.h"
#include "core/commands.h"
#include "core/data_manager.h"
#include "core/dataset_lock.h"
#include "core/dataset_name.h"
#include "core/nas_transfer_slot.h"
#include "core/peer_upload_slot.h"
#include "queue/program_metrics.h"
#include "telemetry/exec_metrics.h"
#include "telemetry/process_io.h"

namespace dm {

namespace {

// Enough of the transfer's output (rsync --progress writes much) to show
// what happened; the capture keeps its head and tail.
constexpr size_t kTransferOutputCap = size_t{1} << 20;
// A record written after the fetch's own context has ended.
constexpr Duration kRecordTimeout = std::chrono::seconds(5);
// How long a fetch that gave a NAS slot back to busy peers waits before it
// looks for a free one again.
constexpr Duration kBusyPeerPause = std::chrono::milliseconds(200);
// A streamed copy uses the file list read with the sizings when it starts
// within this time of it; after a longer wait it reads the list again.
constexpr auto kFileListFreshness = std::chrono::seconds(30);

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
    result = FetchOutcome{FetchOutcome::Kind::kFailed, 0, Duration::zero(), result.attempts + 1, ""};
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
  auto fail = [&](Error err) { return NewDataFetchError(name, std::string(job_name), err); };
  if (Status st = ValidateDatasetName(name); !st.ok()) {
    return fail(Errorf("invalid dataset name: %w", st.error()));
  }
  Logger log = logger_.Job(ctx, job_name, "").With("attempt", attempt);
  log.Info("fetching dataset", "dataset", name);

  TransferPlan plan;
  plan.ml_data_dir = config_.MLDataDir;
  plan.nas_path = JoinPath(config_.NASDataDir, name);
  plan.ml_path = JoinPath(config_.MLDataDir, name);
  plan.staging = StagingPath(config_.MLDataDir, name);
  plan.nas_user = config_.NASUser;
  plan.nas_host = config_.NASHost;
  plan.nas_port = config_.NASPort == 0 ? 22 : config_.NASPort;
  plan.compress = config_.RsyncCompress;
  plan.progress = static_cast<bool>(transfer_observer_);

  // Before the lock: a name the NAS lacks leaves no lock file behind, so
  // random names (over the HTTP API, say) cannot fill the staging folder.
  if (!nas_->FileExists(plan.nas_path)) {
    return fail(Error("dataset not found on NAS", ErrorKind::kNotFound));
  }
  // One owner per dataset from the first check on the ML server to the
  // rename: a second fetch waits here, then finds the dataset present.
  Result<DatasetLock> lock = LockDataset(*ml_, ctx, config_.MLDataDir, name, log);
  if (!lock.ok()) return fail(Errorf("failed to lock dataset: %w", lock.error()));
  if (ml_->FileExists(plan.ml_path)) {
    log.Info("dataset already on ML server", "dataset", name);
    UpdateLastAccess(name);
    outcome.kind = FetchOutcome::Kind::kPresent;
    NoteLocation(name, true);
    RecordHold(ctx, log, job_name, name);
    return OkStatus();
  }

  // Sized through "<name>/." as the copy reads it, a linked dataset
  // directory included. Both walks only read the NAS copy: the size the
  // fetch records is measured while the space check sizes it its own way.
  SizeResult sized;
  std::thread sizing([&] { sized = nas_->GetFileSize(NasCopyPath(plan.nas_path)); });
  // A streamed copy's file list is a third walk of the NAS copy: read with
  // the other two, it costs little more than they do.
  std::optional<CommandResult> listed;
  std::thread listing;
  if (CopyReadsFileList(plan)) listing = std::thread([&] { listed = ReadFileList(ctx, plan); });
  const auto listed_at = std::chrono::steady_clock::now();
  Status valid = ValidateDatasetWithCleanup(name);
  sizing.join();
  if (listing.joinable()) listing.join();
  if (!valid.ok()) return fail(Errorf("dataset size validation failed: %w", valid.error()));
  int64_t size = 0;
  if (sized.ok()) {
    size = sized.bytes;
  } else {
    log.Warn("could not get dataset size", "dataset", name, "error", sized.status.error());
  }

  if (CommandResult prep = ml_->ExecContext(ctx, PrepareStagingCommand(plan)); !prep.ok()) {
    std::string why = TrimSpace(prep.output);
    return fail(Errorf("failed to prepare staging directory: %s",
                       why.empty() ? prep.status.error().message() : why));
  }

  // Where the copy may come from: a peer holding the NAS's current
  // version with an upload slot free (peer_fetch), else the NAS, whose
  // queue a fetch leaves as soon as such a peer turns up. A peer that fails
  // or is cut off hands over to the next source within this attempt.
  std::optional<DatasetVersion> version;
  const std::vector<PeerSource> peers = PeerSourcesFor(ctx, plan, name, log, &version);
  const std::shared_ptr<RedisClient> redis = queue_ ? queue_->GetRedisClient() : nullptr;
  const std::string self = HostIDOf(config_);
  std::set<std::string> failed_peers;
  bool peers_refused = false;  // this host's credentials: no peer takes them
  bool staged_from_peer = false;
  std::optional<PeerSource> peer;
  std::unique_ptr<PeerUploadSlot> upload;
  // Takes an upload slot of one of `candidates` not yet failed, an idle
  // peer first.
  auto take_peer = [&](const std::vector<PeerSource>& candidates) {
    std::optional<TakenUpload> taken =
        TakeUploadSlot(ctx, redis, candidates, failed_peers, self, log);
    if (!taken) return false;
    upload = std::move(taken->slot);
    peer = std::move(taken->peer);
    return true;
  };
  auto peer_turned_up = [&] {
    if (peers_refused || !version) return false;
    Result<std::vector<PeerSource>> found =
        FindPeerSources(ctx, *versions_, name, self, version->digest, config_.MLHost.empty());
    return found.ok() && take_peer(*found);
  };
  // True when a peer not yet failed holds the version, all its upload
  // slots busy: one of them frees sooner than the NAS sends the copy again.
  auto busy_peer_holds_version = [&] {
    if (peers_refused || !version) return false;
    Result<std::vector<PeerSource>> found =
        FindPeerSources(ctx, *versions_, name, self, version->digest, config_.MLHost.empty());
    if (!found.ok()) return false;
    for (const PeerSource& p : *found) {
      if (failed_peers.count(p.host) == 0) return true;
    }
    return false;
  };
  bool look_again = false;  // the peers were busy: find them afresh
  Result<IOStats> io_before = ReadProcessIO();
  const auto start = std::chrono::steady_clock::now();
  std::string source;
  std::string copy_version;
  CommandResult result;
  // The NAS slot of a copy that succeeds is held until the copy is recorded
  // as a source, so that the fetch taking the slot next can already find
  // this host among the peers instead of copying from the NAS again.
  std::unique_ptr<NasTransferSlot> slot;
  for (;;) {
    peer.reset();
    upload.reset();
    slot.reset();
    if (!peers_refused && !take_peer(peers) && look_again) peer_turned_up();
    look_again = false;
    // The fleet's cap on copies from this NAS: the wait counts within the
    // fetch's deadline. A peer copy takes no NAS slot.
    if (!peer) {
      Result<std::unique_ptr<NasTransferSlot>> waited = NasTransferSlot::Wait(
          ctx, redis, NasSlotOptionsOf(config_), log,
          version ? std::function<bool()>(peer_turned_up) : std::function<bool()>());
      if (!waited.ok()) return fail(waited.error());
      slot = std::move(*waited);
      // A capped NAS sends a version once while its copies serve the rest.
      if (slot->held() && busy_peer_holds_version()) {
        slot.reset();
        if (ctx.WaitFor(kBusyPeerPause)) {
          return fail(Errorf("waiting for a peer's upload slot: %w", *ctx.Err()));
        }
        look_again = true;
        continue;
      }
    }
    const bool from_nas = !peer;
    source = from_nas ? "nas" : peer->host;
    if (from_nas && staged_from_peer && !UsesRsync(plan)) {
      // cp writes over what a peer's copy left; the staging directory is
      // emptied first.
      if (CommandResult prep = ml_->ExecContext(ctx, PrepareStagingCommand(plan)); !prep.ok()) {
        result = prep;
        break;
      }
    }
    staged_from_peer = staged_from_peer || !from_nas;
    log.Info("transferring dataset", "dataset", name, "size_gb", BytesToGB(size), "nas_path",
             plan.nas_path, "ml_path", plan.ml_path, "source", source);
    if (store_ != nullptr) {
      if (Status st = store_->RecordTransferStart(ctx_, name, job_name, size, source); !st.ok()) {
        log.Warn("failed to record transfer start in Redis", "error", st.error());
      }
    }
    if (transfer_observer_) {
      transfer_observer_({TransferEvent::Kind::kStarted, name, size, OkStatus(), plan.staging});
    }
    const std::string command =
        from_nas ? TransferCommand(plan) : PeerTransferCommand(plan, *peer, config_.PeerUser, name);
    ExecOptions exec_options;
    exec_options.output_cap = kTransferOutputCap;
    // The copy dies with this process or its connection.
    exec_options.hold_input = true;
    // The NAS copy's digest only reads the NAS: it runs while the copy
    // does, and ends with it when the copy fails. A peer copy is checked
    // against the version instead.
    auto [digest_ctx, stop_digest] = Context::WithCancel(ctx);
    CommandResult source_digest;
    std::thread digest([&, digest_ctx = digest_ctx, from_nas] {
      if (from_nas) source_digest = SourceDigest(digest_ctx, plan);
    });
    result = ExecWithMetrics(logger_, "dataset transfer", Duration::zero(), [&] {
      // A list read long before (the fetch queued for a NAS slot) is read
      // again: the NAS copy may have changed meanwhile.
      if (listed && std::chrono::steady_clock::now() - listed_at > kFileListFreshness) {
        listed.reset();
      }
      return from_nas ? CopyIntoStaging(ctx, plan, size, exec_options, log, std::move(listed))
                      : ml_->ExecContext(ctx, command, exec_options);
    });
    if (!result.ok()) stop_digest();
    digest.join();
    stop_digest();
    if (result.ok()) {
      if (from_nas) {
        result.status = VerifyAndRename(ctx, plan, *lock, log, source_digest, &copy_version);
      } else {
        result.status = VerifyPeerCopyAndRename(ctx, plan, *version, *lock, log);
        copy_version = version->digest;
      }
    }
    if (!result.ok()) slot.reset();  // the source is done with this copy
    upload.reset();
    if (transfer_observer_) {
      transfer_observer_({TransferEvent::Kind::kFinished, name, size, result.status, plan.staging});
    }
    if (from_nas || result.ok() || ctx.Err().has_value()) break;
    failed_peers.insert(peer->host);
    if (PeerCredentialsFailed(result.output)) {
      // The peers share this host's credentials: none of them would do.
      log.Warn("no SSH credentials for the peer, copying from the NAS", "dataset", name,
               "source", source, "peer_user", config_.PeerUser, "output", TrimSpace(result.output));
      peers_refused = true;
      continue;
    }
    log.Warn("copy from peer failed, trying the next source", "dataset", name, "source", source,
             "error", result.status.error(), "output", TrimSpace(result.output));
  }
  const auto duration = std::chrono::steady_clock::now() - start;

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
    slot.reset();
    const Error& err = result.status.error();
    log.Error("transfer failed", "dataset", name, "duration", duration, "error", err, "output",
              result.output);
    log_io();
    if (store_ != nullptr) {
      // Recorded even when the fetch was interrupted.
      auto [record_ctx, cancel] = Context::WithTimeout(Context::Background(), kRecordTimeout);
      if (Status st = store_->RecordTransferFailure(record_ctx, name, err); !st.ok()) {
        log.Warn("failed to record transfer failure in Redis", "error", st.error());
      }
      cancel();
    }
    return err;
  }

  log.Info("transfer complete", "dataset", name, "duration", duration, "size_gb", BytesToGB(size),
           "source", source);
  log_io();
  if (store_ != nullptr) {
    if (Status st = store_->RecordTransferComplete(ctx_, name, duration); !st.ok()) {
      log.Warn("failed to record transfer completion in Redis", "error", st.error());
    }
  }
  SaveDatasetInfo(name, size);
  RecordCopy(ctx, name, copy_version, log);
  slot.reset();
  NoteLocation(name, true);
  outcome.kind = FetchOutcome::Kind::kCopied;
  outcome.bytes = size;
  outcome.source = source;
  RecordHold(ctx, log, job_name, name);
  return OkStatus();
}

Status DataManager::VerifyAndRename(const Context& ctx, const TransferPlan& plan,
                                    const DatasetLock& lock, const Logger& log,
                                    const CommandResult& source_digest, std::string* version) {
  if (Status st = VerifyStaged(ctx, plan, log, source_digest, version); !st.ok()) return st;
  return RenameStaged(ctx, plan, lock);
}

Status DataManager::RenameStaged(const Context& ctx, const TransferPlan& plan,
                                 const DatasetLock& lock) {
  if (Status st = lock.Check(); !st.ok()) return st;
  CommandResult rename = ml_->ExecContext(ctx, RenameIntoPlaceCommand(plan));
  if (!rename.ok()) {
    std::string why = TrimSpace(rename.output);
    return Errorf("failed to rename the staged copy into place: %s",
                  why.empty() ? rename.status.error().message() : why);
  }
  return OkStatus();
}

Executor& DataManager::NasTreeHost(const TransferPlan& plan) {
  return UsesRsync(plan) ? *nas_ : *ml_;
}

CommandResult DataManager::SourceDigest(const Context& ctx, const TransferPlan& plan) {
  // Where the copy reads it: on the NAS for rsync, else on this side.
  return NasTreeHost(plan).ExecContext(
      ctx, TreeDigestCommand(NasCopyPath(plan.nas_path), config_.VerifyChecksums));
}

Status DataManager::VerifyStaged(const Context& ctx, const TransferPlan& plan, const Logger& log,
                                 const CommandResult& source, std::string* version) {
  const bool checksums = config_.VerifyChecksums;
  // The NAS side's digest was taken during the copy; only when the digests
  // differ does an rsync dry run name the differences.
  CommandResult staged = ml_->ExecContext(ctx, TreeDigestCommand(plan.staging, checksums));
  for (const CommandResult* r : {&source, static_cast<const CommandResult*>(&staged)}) {
    if (!r->ok()) {
      return Errorf("failed to verify the staged copy: %w (output: %s)", r->status.error(),
                    TrimSpace(r->output));
    }
  }
  const std::string want = TrimSpace(source.output), got = TrimSpace(staged.output);
  if (!want.empty() && want == got) {
    *version = VersionOfDigest(got, checksums);
    log.Debug("staged copy verified", "staging", plan.staging, "checksums", checksums);
    return OkStatus();
  }

  CommandResult diff = ml_->ExecContext(ctx, VerifyStagingCommand(plan, checksums));
  std::vector<std::string> differences;
  for (size_t pos = 0; pos < diff.output.size();) {
    size_t end = diff.output.find('\n', pos);
    if (end == std::string::npos) end = diff.output.size();
    std::string_view line = std::string_view(diff.output).substr(pos, end - pos);
    if (line.substr(0, kVerifyDiffPrefix.size()) == kVerifyDiffPrefix) {
      differences.emplace_back(line.substr(kVerifyDiffPrefix.size()));
    }
    pos = end + 1;
  }
  const std::string first = differences.empty() ? "unknown" : differences.front();
  log.Warn("staged copy differs from the NAS copy", "staging", plan.staging, "differences",
           static_cast<int64_t>(differences.size()), "first", first, "checksums", checksums);
  return Errorf(
      "staged copy %s differs from the NAS copy (%d differences, first: %s); kept for the "
      "next attempt",
      plan.staging, differences.size(), first);
}

void DataManager::RecordHold(const Context& ctx, const Logger& log, std::string_view job_name,
                             const std::string& name) {
  if (Status st = HoldDataset(job_name, name); !st.ok()) {
    log.Warn("failed to record dataset holder in Redis", "dataset", name, "error", st.error());
  }
  // Still under the lock: a cleanup that listed before the hold sees the
  // fetch by its lock file and leaves the dataset.
  if (CommandResult mark = ml_->ExecContext(ctx, FetchedMarkCommand(config_.MLDataDir, name));
      !mark.ok()) {
    log.Warn("could not mark the dataset's lock file", "dataset", name, "error",
             mark.status.error());
  }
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
