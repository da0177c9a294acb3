// The daemon's configuration reload (SIGHUP): the file is loaded and
// checked as at start-up, the keys a running manager can take
// (DataManager::LiveConfigKeys) apply at once, and every other key that
// changed keeps its old value with a warning. A file that does not load
// or pass the checks changes nothing. Runs on the daemon's thread.
#pragma once

#include <string>

#include "core/data_manager.h"
#include "logging/logger.h"

namespace dm {

// Records: WARN for each near-miss key and for each changed key that cannot
// change while the daemon runs ("key", its name); ERROR "configuration
// reload failed" with "path" and "error" when the file does not load or
// validate; else INFO "configuration reloaded" with "changed" (the live
// keys whose values changed) and the values now in use.
void ReloadDaemonConfig(DataManager& manager, const std::string& path, const Logger& log);

}  // namespace dm
