// The daemon: starts the manager's cleanup loop, waits for SIGINT or
// SIGTERM, then closes the manager in order.
#pragma once

#include "core/data_manager.h"

namespace dm {

// Returns the exit status (0 after an ordered shutdown). Closes `manager`.
int RunDaemon(DataManager& manager);

}  // namespace dm
