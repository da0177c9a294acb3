// The daemon: starts the HTTP server (when `http_listen` is set) and the
// manager's cleanup loop, reloads `config_path` on each SIGHUP
// (ReloadDaemonConfig), waits for SIGINT or SIGTERM, then stops the server
// and closes the manager in order.
#pragma once

#include <string>

#include "core/data_manager.h"

namespace dm {

// Returns the exit status (0 after an ordered shutdown, 1 when the HTTP
// server cannot start). Closes `manager`. When a cleanup is still running
// after Close, the cleanup goes on without being waited for: the process
// ends here, with status 0, instead of in the manager's destructor (which
// would wait for the cleanup to end).
int RunDaemon(DataManager& manager, const std::string& config_path = "");

}  // namespace dm
