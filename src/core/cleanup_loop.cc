// The daemon's background cleanup: CleanupOldData on a tick-dropping timer
// until the manager's lifetime context is cancelled.
#include "common/ticker.h"
#include "core/data_manager.h"

namespace dm {

void DataManager::StartCleanupLoop() {
  StartCleanupLoop(std::chrono::minutes(config_.CleanupInterval));
}

void DataManager::StartCleanupLoop(Duration period) {
  Logger log = ManagerJobLogger();
  cleanup_loop_ = std::thread([this, log, period] {
    Ticker ticker(period);
    while (ticker.Wait(ctx_)) {
      if (Status st = CleanupOldData(); !st.ok()) log.Error("cleanup error", "error", st.error());
    }
    log.Info("cleanup loop stopping");
  });
}

}  // namespace dm
