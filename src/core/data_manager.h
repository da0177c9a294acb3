// DataManager is the one object through which every command works: it
// owns the executors for the ML server and the NAS, the Redis task queue
// and the dataset store that borrows the queue's client, a logger and a
// lifetime context that bounds all of its work. It fetches datasets from
// the NAS onto the ML server, sizes them and checks free space, lists the
// ML data directory and archives old datasets there (it never deletes).
//
// The manager holds no lock; its operations run on the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "config/data_config.h"
#include "core/cleanup_report.h"
#include "core/commands.h"
#include "core/dataset_version.h"
#include "core/peer_source.h"
#include "core/partial_copies.h"
#include "exec/executor.h"
#include "exec/retry.h"
#include "logging/logger.h"
#include "queue/task_queue.h"
#include "storage/dataset_store.h"
#include "storage/dataset_versions.h"
#include "storage/host_registry.h"

namespace dm {

class DatasetLock;
class LocalExecutor;

// What a manager is opened for: one command, or a long-running daemon.
enum class ManagerUse { kOneShot, kLongRunning };

// What a transfer reports to an observer: once when the copy starts and
// once when it ends (progress reporting hooks in here).
struct TransferEvent {
  enum class Kind { kStarted, kFinished };
  Kind kind = Kind::kStarted;
  std::string dataset;
  int64_t size_bytes = 0;
  Status status;  // kFinished only
  // Where the copy grows on the ML server until it is complete.
  std::string staging_path;
};
using TransferObserver = std::function<void(const TransferEvent&)>;

// What one FetchDataset call came to, for callers that report it.
struct FetchOutcome {
  enum class Kind { kCopied, kPresent, kFailed };
  Kind kind = Kind::kFailed;
  // The dataset's size on the NAS for a copy; 0 when present or failed.
  int64_t bytes = 0;
  Duration elapsed{};  // over all attempts and the waits between them
  int attempts = 0;    // attempts started (1 to the retry policy's limit)
  // Where a copy came from: "nas" or the host id of the peer; empty when
  // nothing was copied.
  std::string source;
};

// What ValidateDatasetWithCleanup found: the dataset's size on the NAS and
// the free space on the ML server last read (after the cleanup, when one
// ran); each unset when it was never learnt.
struct SpaceCheck {
  std::optional<int64_t> size_bytes;
  std::optional<int64_t> free_bytes;
  bool cleanup_ran = false;
  bool fits = false;
};

// How the most recent cleanup run of a manager ended.
struct CleanupOutcome {
  Time at{};
  Status status;
  int64_t archived = 0;  // datasets moved
};

// How many runs RecentCleanups remembers.
inline constexpr size_t kRecentCleanups = 10;

// One entry of the ML data directory as the listing sees it. The name is
// always the directory entry's own; size and last access come from the
// dataset record when there is one, else the size is measured on the ML
// server and the last access is the zero time.
struct DatasetEntry {
  DatasetInfo info;
  bool has_record = false;
  // False when the record or the holders could not be read (a Redis error
  // or an unreadable record, not a missing one): nobody can tell whether
  // the dataset is in use.
  bool judged = true;
  std::string lookup_error;
  // Live holds, soonest end first: not past their end, not released, and
  // the job's status is none of hold_release_statuses.
  std::vector<DatasetHolder> holders;
};

// What ListDirectory reads: the entries and the partial copies (an error
// when those could not be listed).
struct DirectoryListing {
  std::vector<DatasetEntry> entries;
  Result<std::vector<PartialCopy>> copies = std::vector<PartialCopy>();
};

struct CleanupOptions {
  // Plan only: no move, no record deleted.
  bool dry_run = false;
  // Write no log record (a page that plans on every view).
  bool quiet = false;
  // Fail at once (kBusy, "a cleanup is running") rather than wait for a
  // run in progress.
  bool if_idle = false;
};

// The parts a DataManager is assembled from. NewDataManager opens them from
// the configuration; tests build them directly.
struct DataManagerParts {
  std::unique_ptr<Executor> ml;
  std::unique_ptr<Executor> nas;
  // Optional: without a queue there is no store and no Redis bookkeeping.
  std::unique_ptr<TaskQueue> queue;
  // Defaults to a logger at info level in the environment's format.
  std::optional<Logger> logger;
  // Source of "now" for the age pass and the archive stamp.
  const Clock* clock = &Clock::Real();
  // Deadline over all attempts of one fetch, and the retry policy.
  Duration fetch_timeout = std::chrono::minutes(30);
  RetryConfig retry = NetworkRetryConfig();
  // Waits between attempts; empty means real waits on the fetch context.
  RetryWaiter retry_waiter;
  // The longest Close waits, after cancelling the lifetime context, for
  // the background tasks (the cleanup loop) to end before it closes the
  // connections.
  Duration close_pause = std::chrono::milliseconds(100);
  TransferObserver transfer_observer;
  // Period of StartCleanupLoop(); zero means cleanup_interval_min minutes.
  Duration cleanup_period{0};
  // Tests: run before each entry (but a directory) a streamed copy on this
  // host writes in this process, with its path within the dataset.
  std::function<void(std::string_view)> local_copy_hook;
};

class DataManager {
 public:
  ~DataManager();
  DataManager(const DataManager&) = delete;
  DataManager& operator=(const DataManager&) = delete;

  // Fetch (with deadline and retries) of one dataset for one job. The
  // records of each attempt carry its number as "attempt". Fills `outcome`
  // when given.
  Status FetchDataset(std::string_view job_name, std::string_view dataset_name,
                      FetchOutcome* outcome = nullptr);
  // The same under `ctx`, which should derive from context(): ending it
  // ends the fetch (the deadline still applies).
  Status FetchDataset(const Context& ctx, std::string_view job_name, std::string_view dataset_name,
                      FetchOutcome* outcome = nullptr);

  // Sizing on the NAS and free space on the ML server.
  Result<DatasetInfo> GetDatasetInfo(std::string_view dataset_name);
  int64_t GetAvailableDiskSpace();
  // Fills `check` when given.
  Status ValidateDatasetWithCleanup(std::string_view dataset_name, SpaceCheck* check = nullptr);

  // The entries of the ML data directory that do not begin with a dot, in
  // byte order of their names, with records and holders read in one
  // pipeline. Logs one warning per call when records name other datasets.
  Result<std::vector<DatasetEntry>> ListDatasetEntries();
  // The same entries as records.
  Result<std::vector<DatasetInfo>> ListDatasetsOnML();
  // ListDatasetEntries and ListPartialCopies at once; on a local ML side
  // one pass over the directory reads both, in this process. Fails when
  // the entries cannot be listed.
  Result<DirectoryListing> ListDirectory();
  // Archives datasets past the age limit, then least recently used ones
  // while the total exceeds the size budget, never one that a job holds or
  // whose lookup failed. Fails only when the listing fails. Fills `report`
  // when given; with `options.dry_run` it only plans and reports. Runs of
  // one manager follow one another, never overlap (the daemon's loop, a
  // space check and an HTTP request may all ask at once).
  Status CleanupOldData(CleanupReport* report = nullptr, const CleanupOptions& options = {});
  // The end of the most recent cleanup run (dry runs aside); nullopt
  // before the first. Safe from any thread.
  std::optional<CleanupOutcome> LastCleanup() const;
  // The ends of the latest kRecentCleanups runs (dry runs aside), most
  // recent first. Safe from any thread.
  std::vector<CleanupOutcome> RecentCleanups() const;
  // Called after each cleanup run (dry runs aside) has ended, with its
  // outcome, on the thread that ran it and once the run has let go of the
  // cleanup's lock: it may list, not clean up. Setting another observer,
  // or none, waits for a call under way. Safe from any thread.
  void SetCleanupObserver(std::function<void(const CleanupOutcome&)> observer);
  // The partial copies under <ml_data_dir>/.incoming, in name order.
  Result<std::vector<PartialCopy>> ListPartialCopies();
  // Removes each partial copy whose last fetch attempt is older than
  // max_age_hours and whose dataset lock is free, logging what it removes
  // and what it keeps; a failure is logged and skips that copy only.
  void RemoveAbandonedPartialCopies();
  // Whether archiving can free space on the ML data directory's file
  // system (the archive lies on another one); the reason when that cannot
  // be told.
  Result<bool> ArchiveFreesSpace();
  // Bytes under a directory on the ML server (0 when it is missing or
  // not a directory of its own).
  int64_t BytesUnder(std::string_view dir);
  // Moves one dataset to <archive_dir>/<UTC stamp>/<name> (or a fresh
  // <stamp>.<k> folder when that name is taken) and returns that path.
  Result<std::string> ArchiveDatasetOnML(std::string_view dataset_name);

  // Holds: `job` uses `dataset_name` for hold_hours from now, and the
  // cleanup leaves it alone until then, until it is released, or until the
  // job's status hash holds one of hold_release_statuses. Without Redis
  // there are no holds and both do nothing.
  Status HoldDataset(std::string_view job_name, std::string_view dataset_name);
  // Ends the hold; true when the job held the dataset.
  Result<bool> ReleaseDataset(std::string_view job_name, std::string_view dataset_name);

  // Starts the background task that runs CleanupOldData every
  // cleanup_interval_min minutes (or every `period`), the first run one full
  // period from now, until the lifetime context is cancelled. Ticks that
  // fall due while a cleanup runs are dropped but one.
  void StartCleanupLoop();
  void StartCleanupLoop(Duration period);
  // True from StartCleanupLoop until the loop's thread has ended. After
  // Close a cleanup that was running goes on to its end, and the thread
  // with it; the destructor waits for that.
  bool CleanupLoopRunning() const { return cleanup_loop_running_.load(); }

  // The fleet (host_registry.h). What this host's record says of the
  // program: its version and the address its HTTP server listens on
  // (empty: none). Safe from any thread.
  void SetHostAnnouncement(std::string version, std::string http_addr);
  // Writes this host's record, its figures from `listed` (a listing made
  // already) or from a listing of its own, and makes the dataset locations
  // agree with that listing. Without Redis, or once the lifetime context
  // ended, it does nothing.
  Status ReportHost(const std::vector<DatasetEntry>* listed = nullptr);
  // Reports the host now and every `period` until the lifetime context
  // ends (the daemon); failures are logged.
  void StartHostReports(Duration period = kHostReportPeriod);
  // Asks the reports started by StartHostReports for one more at once
  // (after an API fetch), from any thread; nothing without them. Requests
  // made while a report runs bring one report after it, not one each.
  void RequestHostReport();
  // Null without Redis.
  HostRegistry* host_registry() { return registry_.get(); }
  // Null without Redis.
  DatasetVersions* dataset_versions() { return versions_.get(); }
  const std::string& host_id() const { return host_id_; }

  // Observes the start and end of each copy (for progress reporting).
  void SetTransferObserver(TransferObserver observer) { transfer_observer_ = std::move(observer); }

  // Ends the lifetime context, from any thread: the operations under way
  // stop (a copy is killed with its children) and later ones fail at once.
  // Close still follows.
  void Cancel() { cancel_(); }

  // Cancels the lifetime context, waits until the background tasks have
  // ended (at most close_pause; none running, no wait), closes the ML and
  // NAS connections and the task queue. Call once, after the last
  // operation.
  void Close();

  const DataConfig& config() const { return config_; }
  // The configuration as the manager uses it now: the keys of
  // LiveConfigKeys() as last applied, every other key as at construction.
  // Safe from any thread; an operation takes one snapshot and keeps it.
  std::shared_ptr<const DataConfig> LiveConfig() const;
  // Takes the live keys' values from `next`, which the caller has checked
  // (Validate). A new cleanup_interval_min restarts the cleanup loop's
  // schedule: its next run comes one new period after this call. Runs
  // under way keep the snapshot they took.
  void ApplyLiveConfig(const DataConfig& next);
  // The keys a running manager takes from a reloaded configuration.
  static const std::vector<std::string_view>& LiveConfigKeys();
  const Context& context() const { return ctx_; }
  const Logger& logger() const { return logger_; }
  Executor& ml_server() { return *ml_; }
  Executor& nas_server() { return *nas_; }
  TaskQueue* task_queue() { return queue_.get(); }
  DatasetStore* dataset_store() { return store_.get(); }

 private:
  friend Result<std::unique_ptr<DataManager>> NewDataManager(const DataConfig&, std::string,
                                                             ManagerUse);
  friend std::unique_ptr<DataManager> NewDataManagerFromParts(const DataConfig&, DataManagerParts);
  DataManager(const DataConfig& config, DataManagerParts parts, Context ctx, CancelFunc cancel);

  Status FetchDatasetInternal(const Context& ctx, std::string_view job_name,
                              std::string_view dataset_name, int attempt, FetchOutcome& outcome);
  // Checks the staged copy against the NAS, then renames it into place
  // while `lock` still holds. `source_digest` is the NAS copy's
  // SourceDigest; sets `version` to the copy's version.
  Status VerifyAndRename(const Context& ctx, const TransferPlan& plan, const DatasetLock& lock,
                         const Logger& log, const CommandResult& source_digest,
                         std::string* version);
  // The copy into staging: one command, or transfer_streams at once for a
  // dataset worth it (StreamsFor). `listed`, when given, is the file list
  // already read (ReadFileList); else a streamed copy reads it.
  CommandResult CopyIntoStaging(const Context& ctx, const TransferPlan& plan, int64_t size,
                                const ExecOptions& options, const Logger& log,
                                std::optional<CommandResult> listed = std::nullopt);
  // True when a copy from the NAS of `plan` in more than one stream would
  // read the file list (not for one stream, nor for the threads of a
  // local copy).
  bool CopyReadsFileList(const TransferPlan& plan) const;
  // The file list of the NAS copy, read where the copy reads it.
  CommandResult ReadFileList(const Context& ctx, const TransferPlan& plan);
  // Streams for a dataset of `size` bytes: 1 for a small one; over SSH the
  // copies running at once keep within the connection's sessions.
  size_t StreamsFor(int64_t size) const;
  // TreeDigestCommand of the NAS copy, run where the copy reads it.
  CommandResult SourceDigest(const Context& ctx, const TransferPlan& plan);
  // No error when the staged tree equals the NAS copy (file list and
  // sizes, and contents with verify_checksums), whose digest is `source`;
  // sets `version` to the staged tree's.
  Status VerifyStaged(const Context& ctx, const TransferPlan& plan, const Logger& log,
                      const CommandResult& source, std::string* version);
  // Renames the staged copy into place while `lock` still holds.
  Status RenameStaged(const Context& ctx, const TransferPlan& plan, const DatasetLock& lock);
  // The host that reads the NAS copy's tree: the NAS for an rsync pull,
  // else the ML server.
  Executor& NasTreeHost(const TransferPlan& plan);

  // Peer copies (core/peer_fetch.cc). The peers that hold the NAS's
  // current version of `name`, in the order to try them, and that version
  // (`version`); none with peer_fetch off, without Redis, or when the
  // version or the copies cannot be read (a warning).
  std::vector<PeerSource> PeerSourcesFor(const Context& ctx, const TransferPlan& plan,
                                         const std::string& name, const Logger& log,
                                         std::optional<DatasetVersion>* version);
  // Checks a copy pulled from a peer against `version` and that the NAS
  // copy is still that version, then renames it into place.
  Status VerifyPeerCopyAndRename(const Context& ctx, const TransferPlan& plan,
                                 const DatasetVersion& version, const DatasetLock& lock,
                                 const Logger& log);
  // Records that this host holds version `version` of `name`, and how
  // peers reach it.
  void RecordCopy(const Context& ctx, const std::string& name, const std::string& version,
                  const Logger& log);
  // Bytes under the dataset's staging directory (0 when there is none).
  int64_t StagedBytes(std::string_view dataset_name);
  void SaveDatasetInfo(const std::string& name, int64_t size);
  void UpdateLastAccess(const std::string& name);
  // Records the job's hold, then marks the dataset's lock file (run under
  // the lock, after the dataset is in place).
  void RecordHold(const Context& ctx, const Logger& log, std::string_view job_name,
                  const std::string& name);
  Logger ManagerJobLogger() const;
  // `holders` without those whose job has ended (hold_release_statuses).
  std::vector<DatasetHolder> LiveHolds(std::vector<DatasetHolder> holders) const;
  std::vector<DatasetLookup> LookupDatasets(const std::vector<std::string>& names);
  // The ML side when it is this host's LocalExecutor: the listing and the
  // sizing then run in this process (exec/local_listing.h). Else null.
  const LocalExecutor* InProcessML() const;
  // The entries named `names` (the directory's, sorted): records, holders
  // and the sizes of those without a record.
  std::vector<DatasetEntry> EntriesOf(const std::vector<std::string>& names);
  std::vector<int64_t> MeasureOnML(const std::vector<std::string>& names);
  // The host's entries in the dataset locations: made to agree with a
  // listing, or one dataset added (present) or removed; failures logged.
  void ReconcileLocations(const std::vector<DatasetEntry>& entries);
  void NoteLocation(const std::string& name, bool present);
  // Keeps the outcome for LastCleanup and counts the run in the metrics.
  void NoteCleanup(const Status& status, int64_t archived);
  // One cleanup run, or the plan of one (CleanupOldData without the
  // observer).
  Status CleanupOnce(CleanupReport* out, const CleanupOptions& options);
  // Moves each of `names` to the archive; one outcome per name. With
  // `listed_at` (the ML server's clock before the listing), a dataset that
  // a fetch found present since then stays.
  std::vector<ArchiveOutcome> ArchiveDatasets(const std::vector<std::string>& names,
                                              const std::string& stamp,
                                              std::optional<Time> listed_at = {});
  // The ML server's clock.
  Result<Time> MLClock();

  const DataConfig& config_;
  std::unique_ptr<Executor> ml_;
  std::unique_ptr<Executor> nas_;
  std::unique_ptr<TaskQueue> queue_;
  std::unique_ptr<DatasetStore> store_;
  std::unique_ptr<DatasetVersions> versions_;  // with the store
  std::unique_ptr<HostRegistry> registry_;
  std::string host_id_;
  Context ctx_;
  CancelFunc cancel_;
  Logger logger_;
  const Clock* clock_;
  Duration fetch_timeout_;
  RetryConfig retry_;
  RetryWaiter retry_waiter_;
  Duration close_pause_;
  std::function<void(std::string_view)> local_copy_hook_;
  TransferObserver transfer_observer_;
  Duration cleanup_period_;
  std::thread cleanup_loop_;
  std::mutex cleanup_mu_;  // held through each cleanup run
  mutable std::mutex outcome_mu_;
  std::vector<CleanupOutcome> recent_cleanups_;  // most recent first
  std::mutex observer_mu_;                       // held over each observer call
  std::function<void(const CleanupOutcome&)> cleanup_observer_;  // guarded by observer_mu_
  std::atomic<bool> cleanup_loop_running_{false};
  // Background tasks still running; Close waits on `background_cv_` for
  // it to reach zero.
  std::mutex background_mu_;
  std::condition_variable background_cv_;
  int background_tasks_ = 0;
  std::atomic<size_t> running_copies_{0};  // CopyIntoStaging calls under way
  std::thread host_reports_;
  std::mutex report_mu_;  // guards version_, http_addr_ and wake_report_
  std::string version_;
  std::string http_addr_;
  CancelFunc wake_report_;  // ends the reports' wait for their next period
  mutable std::mutex live_mu_;
  std::shared_ptr<const DataConfig> live_;  // guarded by live_mu_
  CancelFunc wake_loop_;                    // guarded by live_mu_
  bool period_changed_ = false;             // guarded by live_mu_: no loop to wake yet
  // The loop's period from the live configuration (or cleanup_period).
  Duration LoopPeriod() const;
  bool closed_ = false;
};

// The logger level `config` asks for: log_level, else LOG_LEVEL, else info.
LogLevel LogLevelOf(const DataConfig& config);

// Opens the ML and NAS connections, creates the ML data directory, and
// connects the task queue and the dataset store when Redis is configured.
// `config` must outlive the manager. On failure everything opened so far is
// closed again. The API key is not used for construction.
// A one-shot command dials no Redis connection ahead: its calls share the
// one its first call dialled (another only while calls overlap); the
// daemon keeps the pool's minimum ready.
Result<std::unique_ptr<DataManager>> NewDataManager(const DataConfig& config, std::string api_key,
                                                    ManagerUse use = ManagerUse::kLongRunning);

// Assembles a manager from ready parts (no connection is opened and no
// directory created).
std::unique_ptr<DataManager> NewDataManagerFromParts(const DataConfig& config,
                                                     DataManagerParts parts);

// The cleanup's order: entries without a recorded access first, by name,
// then the least recently accessed first, ties by name (bytewise).
bool CleanupOrder(const DatasetEntry& a, const DatasetEntry& b);

// The archive folder name for `t`: UTC as YYYYMMDD-HHMMSS. Datasets
// archived within one second share the folder unless a name is taken.
std::string ArchiveStamp(Time t);
// now - then > hours, exactly, for any pair of times and any hours.
bool OlderThan(Time now, Time then, int64_t hours);

// Bytes to GB (2^30) as the log fields carry them.
double BytesToGB(int64_t bytes);

}  // namespace dm
