// The keys a running manager takes from a reloaded configuration, and the
// snapshot every operation reads them from.
#include "core/data_manager.h"

namespace dm {

// A MinLogLevel that does not parse is no error here: the level then comes from the environment.
LogLevel LogLevelOf(const DataConfig& config) {
  if (Result<LogLevel> level = ParseLogLevel(config.MinLogLevel); level.ok()) return *level;
  return LogLevelFromEnv();
}

const std::vector<std::string_view>& DataManager::LiveConfigKeys() {
  static const std::vector<std::string_view> keys = {
      "max_age_hours", "max_size_gb", "cleanup_interval_min",  "cleanup_interval_seconds",
      "archive_dir",   "hold_hours",  "hold_release_statuses", "log_level"};
  return keys;
}

// The lock covers only the copy of the pointer. A caller's snapshot stays alive and unchanged when
// ApplyLiveConfig swaps in a new one, so an operation that needs consistent values takes it once.
std::shared_ptr<const DataConfig> DataManager::LiveConfig() const {
  std::lock_guard<std::mutex> lock(live_mu_);
  return live_;
}

// Builds a new snapshot from the current one and overwrites just the keys named in LiveConfigKeys;
// other differences in `next` are ignored. The two lists must be kept in step.
void DataManager::ApplyLiveConfig(const DataConfig& next) {
  std::lock_guard<std::mutex> lock(live_mu_);
  auto updated = std::make_shared<DataConfig>(*live_);
  updated->MaxAgeHours = next.MaxAgeHours;
  updated->MaxSizeGB = next.MaxSizeGB;
  updated->CleanupInterval = next.CleanupInterval;
  updated->CleanupIntervalSeconds = next.CleanupIntervalSeconds;
  updated->ArchiveDir = next.ArchiveDir;
  updated->HoldHours = next.HoldHours;
  updated->HoldReleaseStatuses = next.HoldReleaseStatuses;
  updated->MinLogLevel = next.MinLogLevel;
  logger_.SetLevel(LogLevelOf(next));
  // Compared before the move below, which replaces the old snapshot and empties `updated`.
  const bool new_period = updated->CleanupInterval != live_->CleanupInterval ||
                          updated->CleanupIntervalSeconds != live_->CleanupIntervalSeconds;
  live_ = std::move(updated);
  if (!new_period) return;
  // Runs with live_mu_ held, so the callback must not call LiveConfig on this thread. With no
  // callback set, the flag keeps the change for later.
  if (wake_loop_) {
    wake_loop_();
  } else {
    period_changed_ = true;
  }
}

}  // namespace dm
