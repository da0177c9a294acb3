#include "app/daemon.h"

#include <signal.h>

#include "common/signal_queue.h"

namespace dm {

int RunDaemon(DataManager& manager) {
  Logger log = manager.logger().Job(manager.context(), "data_manager", "");
  log.Info("starting data manager daemon");
  manager.StartCleanupLoop();
  const DataConfig& config = manager.config();
  log.Info("cleanup configuration", "interval_minutes", config.CleanupInterval, "max_age_hours",
           config.MaxAgeHours, "max_size_gb", config.MaxSizeGB);

  SignalQueue signals({SIGINT, SIGTERM});
  int signo = signals.Wait();
  log.Info("received shutdown signal", "signal", SignalLogValue(signo));

  manager.Close();
  log.Info("data manager shut down gracefully");
  return 0;
}

}  // namespace dm
