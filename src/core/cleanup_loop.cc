// The daemon's background cleanup: CleanupOldData on a tick-dropping timer
// until the manager's lifetime context is cancelled.
#include <algorithm>
#include <cstdint>

#include "common/ticker.h"
#include "core/data_manager.h"

namespace dm {

void DataManager::StartCleanupLoop() {
  if (cleanup_period_ > Duration::zero()) return StartCleanupLoop(cleanup_period_);
  // Beyond a century a period is as good as never; capping it keeps the
  // period and the tick times in nanoseconds from overflowing, which would
  // otherwise make every tick due at once.
  constexpr int64_t kMaxMinutes = int64_t{100} * 366 * 24 * 60;
  StartCleanupLoop(std::chrono::minutes(std::min(config_.CleanupInterval, kMaxMinutes)));
}

void DataManager::StartCleanupLoop(Duration period) {
  Logger log = ManagerJobLogger();
  cleanup_loop_running_ = true;
  {
    std::lock_guard<std::mutex> lock(background_mu_);
    ++background_tasks_;
  }
  cleanup_loop_ = std::thread([this, log, period] {
    Ticker ticker(period);
    while (ticker.Wait(ctx_)) {
      if (Status st = CleanupOldData(); !st.ok()) log.Error("cleanup error", "error", st.error());
    }
    log.Info("cleanup loop stopping");
    cleanup_loop_running_ = false;
    std::lock_guard<std::mutex> lock(background_mu_);
    --background_tasks_;
    background_cv_.notify_all();
  });
}

}  // namespace dm
