// The daemon's background cleanup: CleanupOldData on a tick-dropping timer
// until the manager's lifetime context is cancelled. A new
// cleanup_interval_min or cleanup_interval_seconds (ApplyLiveConfig) wakes the loop, which starts a
// new schedule with the new period.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/ticker.h"
#include "core/data_manager.h"

namespace dm {

Duration DataManager::LoopPeriod() const {
  if (cleanup_period_ > Duration::zero()) return cleanup_period_;
  // Beyond a century a period is as good as never; capping it keeps the
  // period and the tick times in nanoseconds from overflowing, which would
  // otherwise make every tick due at once.
  constexpr int64_t kMaxMinutes = int64_t{100} * 366 * 24 * 60;
  const std::shared_ptr<const DataConfig> live = LiveConfig();
  if (live->CleanupIntervalSeconds > 0) {
    return std::chrono::seconds(std::min(live->CleanupIntervalSeconds, kMaxMinutes * 60));
  }
  return std::chrono::minutes(std::min(live->CleanupInterval, kMaxMinutes));
}

void DataManager::StartCleanupLoop() { StartCleanupLoop(LoopPeriod()); }

void DataManager::StartCleanupLoop(Duration period) {
  Logger log = ManagerJobLogger();
  cleanup_loop_running_ = true;
  {
    std::lock_guard<std::mutex> lock(background_mu_);
    ++background_tasks_;
  }
  cleanup_loop_ = std::thread([this, log, period]() mutable {
    while (true) {
      auto [wake_ctx, wake] = Context::WithCancel(ctx_);
      bool changed = false;
      {
        std::lock_guard<std::mutex> lock(live_mu_);
        wake_loop_ = wake;
        // A new interval applied before this thread could be woken.
        changed = std::exchange(period_changed_, false);
      }
      if (changed) {
        period = LoopPeriod();
        log.Info("cleanup schedule restarted", "interval", period);
      }
      Ticker ticker(period);
      while (ticker.Wait(wake_ctx)) {
        if (Status st = CleanupOldData(); !st.ok()) log.Error("cleanup error", "error", st.error());
      }
      wake();
      if (ctx_.Done()) break;
      period = LoopPeriod();
      log.Info("cleanup schedule restarted", "interval", period);
    }
    {
      std::lock_guard<std::mutex> lock(live_mu_);
      wake_loop_ = nullptr;
    }
    log.Info("cleanup loop stopping");
    cleanup_loop_running_ = false;
    std::lock_guard<std::mutex> lock(background_mu_);
    --background_tasks_;
    background_cv_.notify_all();
  });
}

}  // namespace dm
