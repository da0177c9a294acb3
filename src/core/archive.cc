// Archiving datasets on the ML server: batches of moves into the archive
// directory, each dataset with its own outcome, and whether archiving can
// free space where the datasets live.
#include <algorithm>

#include "common/name_rule.h"
#include "common/path.h"
#include "common/printf.h"
#include "core/commands.h"
#include "core/data_manager.h"
#include "core/dataset_name.h"
#include "core/parallel_batches.h"
#include "exec/local_archive.h"
#include "exec/local_executor.h"

namespace dm {

std::vector<ArchiveOutcome> DataManager::ArchiveDatasets(const std::vector<std::string>& names,
                                                         const std::string& stamp,
                                                         std::optional<Time> listed_at) {
  std::vector<ArchiveOutcome> out(names.size());
  if (names.empty()) return out;
  if (TrimSpace(config_.MLDataDir).empty()) {
    for (ArchiveOutcome& o : out) o.error = "missing ml_data_dir";
    return out;
  }
  // On this host, renames within one file system run in this process.
  if (auto* local = dynamic_cast<LocalExecutor*>(ml_.get()); local != nullptr) {
    Result<LocalArchiveRun> run =
        ArchiveLocally(local->base_path(), config_.MLDataDir, ArchiveDirOf(*LiveConfig()), stamp,
                       names, listed_at);
    if (!run.ok()) {
      for (ArchiveOutcome& o : out) o.error = run.error().message();
      return out;
    }
    if (!run->other_file_system) {
      for (size_t i = 0; i < names.size(); ++i) {
        const LocalArchiveOutcome& got = run->outcomes[i];
        ArchiveOutcome& o = out[i];
        o.moved = got.kind == LocalArchiveOutcome::Kind::kMoved;
        o.locked = got.kind == LocalArchiveOutcome::Kind::kLocked;
        o.fetched = got.kind == LocalArchiveOutcome::Kind::kFetched;
        if (o.moved) o.folder = got.folder == 0 ? stamp : stamp + "." + std::to_string(got.folder);
        o.error = got.error;
      }
      return out;
    }
  }
  // Renames within one file system run a few batches at once, each on its
  // own session, well within the server's per-connection session limit.
  // Copies onto another file system run one batch at a time: they share
  // the archive's free space, and a dataset that does not fit must not make
  // a smaller one beside it fail for want of room. One name is one batch
  // either way.
  size_t parallel = 1;
  if (names.size() > 1) {
    Result<bool> copies = ArchiveFreesSpace();
    if (copies.ok() && !*copies) parallel = 4;
  }
  const std::vector<ArchiveBatchCommand> batches = ArchiveBatchCommands(
      config_.MLDataDir, ArchiveDirOf(*LiveConfig()), stamp, names, listed_at, parallel);
  ForEachBatch(batches.size(), parallel, [&](size_t b) {
    const ArchiveBatchCommand& batch = batches[b];
    const auto first = names.begin() + static_cast<std::ptrdiff_t>(batch.first);
    std::vector<std::string> part(first, first + static_cast<std::ptrdiff_t>(batch.count));
    // Each move is safe to interrupt at any point, so the lifetime context
    // may end it.
    CommandResult r = ml_->ExecContext(ctx_, batch.command);
    std::vector<ArchiveOutcome> got = ParseArchiveOutput(r.output, r.status, stamp, part);
    std::move(got.begin(), got.end(), out.begin() + static_cast<std::ptrdiff_t>(batch.first));
  });
  return out;
}

Result<std::string> DataManager::ArchiveDatasetOnML(std::string_view dataset_name) {
  const std::string name(dataset_name);
  if (Status st = ValidateDatasetName(name); !st.ok()) {
    return Errorf("invalid dataset name: %w", st.error());
  }
  std::vector<ArchiveOutcome> o = ArchiveDatasets({name}, ArchiveStamp(clock_->Now()));
  if (!o[0].moved) return Error(o[0].error);
  return JoinPath(JoinPath(ArchiveDirOf(*LiveConfig()), o[0].folder), name);
}

Result<Time> DataManager::MLClock() {
  CommandResult r = ml_->Exec(ClockCommand());
  if (!r.ok()) return Errorf("could not read the ML server's clock: %w", r.status.error());
  Result<Time> t = ParseClockOutput(r.output);
  if (!t.ok()) return Errorf("could not read the ML server's clock: %w", t.error());
  return *t;
}

Result<bool> DataManager::ArchiveFreesSpace() {
  CommandResult r =
      ml_->Exec(ArchiveFilesystemCommand(config_.MLDataDir, ArchiveDirOf(*LiveConfig())));
  if (!r.ok()) return Errorf("could not compare file systems: %w", r.status.error());
  const std::string answer = TrimSpace(r.output);
  if (answer == "other") return true;
  if (answer == "same") return false;
  return Errorf("could not compare file systems: unexpected output %q", answer);
}

}  // namespace dm
