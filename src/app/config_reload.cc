/*
 * Loads the file into a separate DataConfig and compares it with the running one before the
 * manager is touched, so each failure returns early with the old values in force. Keys that differ
 * are split into those applied and those only warned about.
 */
#include "app/config_reload.h"

#include <algorithm>
#include <vector>

#include "config/validate_auth_config.h"

namespace dm {

void ReloadDaemonConfig(DataManager& manager, const std::string& path, const Logger& log) {
  log.Info("reloading configuration", "path", path);
  std::vector<std::string> unknown;
  Result<DataConfig> next = LoadDataConfig(path, &unknown);
  Status checked = next.ok() ? ValidateAuthConfig(next->Auth) : Status(next.error());
  // The configuration is reached through next only while checked is ok, which implies that the
  // load succeeded.
  if (checked.ok()) checked = next->Validate();
  if (!checked.ok()) {
    log.Error("configuration reload failed", "path", path, "error", checked.error());
    return;
  }
  // Comes after the checks, so a rejected file leaves its error record without these warnings.
  for (const std::string& warning : ConfigKeyTypoWarnings(unknown)) log.Warn(warning);

  const std::shared_ptr<const DataConfig> current = manager.LiveConfig();
  const std::vector<std::string_view>& live = DataManager::LiveConfigKeys();
  std::vector<std::string> changed;
  for (std::string_view key : ChangedConfigKeys(*current, *next)) {
    if (std::find(live.begin(), live.end(), key) != live.end()) {
      changed.emplace_back(key);
    } else {
      log.Warn("configuration key cannot change while the daemon runs; keeping its old value",
               "key", key);
    }
  }
  // The record comes under the more verbose of the old and the new level.
  auto report = [&] {
    log.Info("configuration reloaded", "changed", changed, "interval_minutes",
             next->CleanupInterval, "max_age_hours", next->MaxAgeHours, "max_size_gb",
             next->MaxSizeGB, "archive_dir", ArchiveDirOf(*next), "log_level",
             LogLevelName(LogLevelOf(*next)));
  };
  // A higher level logs less. Going from info to error, the INFO record must be written before the
  // new level applies or it would be dropped; going from error to info, it must wait until after.
  const bool quieter = LogLevelOf(*next) > LogLevelOf(*current);
  if (quieter) report();
  manager.ApplyLiveConfig(*next);
  if (!quieter) report();
}

}  // namespace dm
