// Sizing a dataset on the NAS and reading the free space on the ML server.
#include <chrono>

#include "common/path.h"
#include "common/printf.h"
#include "core/commands.h"
#include "core/data_manager.h"
#include "core/dataset_name.h"

namespace dm {

// A GB is 2^30 bytes here, so 1610612736 gives 1.5.
double BytesToGB(int64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

// Asks the NAS in turn for existence, size and modification time, and gives up at the first
// failure, so a returned DatasetInfo has all of its answers.
Result<DatasetInfo> DataManager::GetDatasetInfo(std::string_view dataset_name) {
  // The name becomes part of a path in the commands below, so it is checked before any of them is
  // built.
  if (Status st = ValidateDatasetName(dataset_name); !st.ok()) {
    return Errorf("invalid dataset name: %w", st.error());
  }
  const std::string nas_path = JoinPath(config_.NASDataDir, dataset_name);

  CommandResult exists = nas_->Exec(DirExistsCommand(nas_path));
  // A command that fails ends here as well, so this error also covers a NAS that could not be
  // asked.
  if (!exists.ok() || TrimSpace(exists.output) != "exists") {
    return Errorf("dataset %s not found on NAS", dataset_name);
  }

  // Through "<name>/." as the copy reads it: a linked dataset directory is
  // measured, not the link.
  CommandResult du = nas_->Exec(DuCommand(NasCopyPath(nas_path)));
  if (!du.ok()) return Errorf("failed to get dataset size: %w", du.status.error());
  Result<int64_t> size = ParseLeadingInt(du.output);
  if (!size.ok()) return Errorf("failed to parse dataset size: %w", size.error());

  CommandResult stat = nas_->Exec(MtimeCommand(NasCopyPath(nas_path)));
  if (!stat.ok()) return Errorf("failed to get dataset timestamp: %w", stat.status.error());
  Result<int64_t> mtime = ParseLeadingInt(stat.output);
  if (!mtime.ok()) return Errorf("failed to parse timestamp: %w", mtime.error());

  DatasetInfo info;
  info.name = std::string(dataset_name);
  info.size_bytes = *size;
  info.location = "nas";
  // This is the modification time of the dataset's directory, not the time of a read.
  info.last_access = Time::FromUnix(*mtime);
  return info;
}

// Returns 0 when the space cannot be read or parsed, the same as for a full disk, so a caller that
// needs to tell them apart has only the log to go by.
int64_t DataManager::GetAvailableDiskSpace() {
  Logger log = ManagerJobLogger();
  CommandResult df = ml_->Exec(DiskFreeCommand(config_.MLDataDir));
  if (!df.ok()) {
    log.Error("failed to get disk space", "error", df.status.error());
    return 0;
  }
  Result<int64_t> blocks = ParseLeadingInt(df.output);
  if (!blocks.ok()) {
    log.Error("failed to parse disk space", "error", blocks.error(), "output", df.output);
    return 0;
  }
  // The output is counted in blocks of 1024 bytes; the test comes before the multiplication so
  // that it cannot overflow.
  if (*blocks > INT64_MAX / 1024) return INT64_MAX;
  return *blocks * 1024;
}

// Compares the dataset's size with the free and staged bytes, and runs at most one cleanup when
// they fall short. `check` may be null; otherwise it is reset first and filled step by step, so
// after an error it holds what was found up to that point.
Status DataManager::ValidateDatasetWithCleanup(std::string_view dataset_name, SpaceCheck* check) {
  SpaceCheck unused;
  SpaceCheck& found = check != nullptr ? *check : unused;
  found = SpaceCheck{};
  Logger log = ManagerJobLogger();
  Result<DatasetInfo> info = GetDatasetInfo(dataset_name);
  if (!info.ok()) return Errorf("failed to get dataset info: %w", info.error());
  const int64_t size = info->size_bytes;
  found.size_bytes = size;

  // Bytes an earlier attempt staged for this dataset are rewritten or
  // reused by the copy, so they count as space it has.
  const int64_t staged = StagedBytes(dataset_name);
  // StagedBytes is never negative, so the subtraction cannot overflow, and the sum stops at
  // INT64_MAX. With 40 GB free and 25 GB staged, a dataset of 60 GB fits.
  auto usable = [&](int64_t free) { return free > INT64_MAX - staged ? INT64_MAX : free + staged; };
  int64_t available = GetAvailableDiskSpace();
  found.free_bytes = available;
  log.Info("dataset size validation", "dataset", dataset_name, "dataset_size_gb", BytesToGB(size),
           "available_gb", BytesToGB(available), "staged_gb", BytesToGB(staged));
  // Captures `available` by reference, so a call after the cleanup reports the second reading, not
  // the first.
  auto too_large = [&] {
    if (staged > 0) {
      return Errorf(
          "dataset %s (%.2fGB) too large for available space (%.2fGB, and %.2fGB already "
          "staged) even after cleanup",
          dataset_name, BytesToGB(size), BytesToGB(available), BytesToGB(staged));
    }
    return Errorf("dataset %s (%.2fGB) too large for available space (%.2fGB) even after cleanup",
                  dataset_name, BytesToGB(size), BytesToGB(available));
  };
  if (usable(available) < size) {
    // Archiving frees space here only when the archive lies on another file
    // system; otherwise a cleanup would move datasets for nothing.
    Result<bool> frees = ArchiveFreesSpace();
    // Not knowing whether archiving helps is treated like knowing that it does not: no dataset is
    // moved on a doubt.
    if (!frees.ok() || !*frees) {
      if (frees.ok()) {
        log.Info("insufficient space; no cleanup, archiving cannot free space here", "dataset",
                 dataset_name, "required_gb", BytesToGB(size), "available_gb", BytesToGB(available),
                 "reason", "archive_dir is on the same file system", "archive_dir",
                 ArchiveDirOf(*LiveConfig()));
      } else {
        log.Warn("insufficient space; no cleanup, archiving cannot free space here", "dataset",
                 dataset_name, "required_gb", BytesToGB(size), "available_gb", BytesToGB(available),
                 "reason", frees.error(), "archive_dir", ArchiveDirOf(*LiveConfig()));
      }
      return too_large();
    }
    log.Info("insufficient space, running cleanup", "dataset", dataset_name, "required_gb",
             BytesToGB(size), "available_gb", BytesToGB(available));
    // Set before the call, so the caller learns that a cleanup was started even when it fails.
    found.cleanup_ran = true;
    if (Status st = CleanupOldData(); !st.ok()) return Errorf("cleanup failed: %w", st.error());
    // Measured again rather than worked out from what was archived. A failed reading gives 0, and
    // the dataset is then refused unless the staged bytes alone cover it.
    available = GetAvailableDiskSpace();
    found.free_bytes = available;
    log.Info("space after cleanup", "available_gb", BytesToGB(available));
    if (usable(available) < size) return too_large();
    log.Info("cleanup freed enough space", "dataset", dataset_name);
  } else {
    log.Info("sufficient space available", "dataset", dataset_name);
  }
  // Reached only when the usable space covers the size, at once or after the cleanup; the error
  // returns leave the reset value.
  found.fits = true;
  return OkStatus();
}

int64_t DataManager::StagedBytes(std::string_view dataset_name) {
  return BytesUnder(StagingPath(config_.MLDataDir, dataset_name));
}

// A directory that cannot be measured counts as 0, so a failure can only lower the space
// ValidateDatasetWithCleanup reckons with. The result is never negative, which its overflow test
// relies on.
int64_t DataManager::BytesUnder(std::string_view dir) {
  CommandResult du = ml_->Exec(StagedBytesCommand(dir));
  if (!du.ok()) return 0;
  Result<int64_t> bytes = ParseLeadingInt(du.output);
  return bytes.ok() && *bytes > 0 ? *bytes : 0;
}

}  // namespace dm
