/*
 * Runs the daemon from start to exit on the calling thread, which spends its life waiting for
 * signals while the HTTP server, sampler and cleanup loop work beside it. The server and the
 * sampler are built on the manager, so both are stopped before it is closed. A failed server start
 * closes the manager too, before the loop is ever started.
 */
#include "app/daemon.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/command_stage.h"
#include "app/config_reload.h"
#include "app/http/daemon_http.h"
#include "app/usage_sampler.h"
#include "app/version.h"
#include "common/plain_log.h"
#include "common/signal_queue.h"

namespace dm {

int RunDaemon(DataManager& manager, const std::string& config_path) {
  Logger log = manager.logger().Job(manager.context(), "data_manager", "");
  log.Info("starting data manager daemon");
  std::unique_ptr<DaemonHTTP> http;
  std::unique_ptr<UsageSampler> sampler;
  if (!manager.config().HTTPListen.empty()) {
    Result<std::unique_ptr<DaemonHTTP>> started = DaemonHTTP::Start(manager);
    if (!started.ok()) {
      PlainLogf("Failed to start HTTP server: %v", started.error());
      manager.Close();
      return kExitFailed;
    }
    http = std::move(*started);
    log.Info("serving HTTP", "addr", http->address());
    // The status page's chart of the last day.
    sampler = std::make_unique<UsageSampler>(manager);
  }
  // Set before the host reports start; the address is empty when no HTTP server runs.
  manager.SetHostAnnouncement(VersionNumber(), http ? http->address() : "");
  manager.StartHostReports();
  manager.StartCleanupLoop();
  const DataConfig& config = manager.config();
  if (config.CleanupIntervalSeconds > 0) {
    log.Info("cleanup configuration", "interval_minutes", config.CleanupInterval,
             "interval_seconds", config.CleanupIntervalSeconds, "max_age_hours", config.MaxAgeHours,
             "max_size_gb", config.MaxSizeGB);
  } else {
    log.Info("cleanup configuration", "interval_minutes", config.CleanupInterval, "max_age_hours",
             config.MaxAgeHours, "max_size_gb", config.MaxSizeGB);
  }

  SignalQueue signals({SIGINT, SIGTERM, SIGHUP});
  int signo = signals.Wait();
  // Reloads run here between two waits, so one is finished before the next begins. Any other
  // queued signal ends the loop.
  while (signo == SIGHUP) {
    ReloadDaemonConfig(manager, config_path, log);
    signo = signals.Wait();
  }
  log.Info("received shutdown signal", "signal", SignalLogValue(signo));
  if (http) {
    http->Stop();
    log.Info("HTTP server stopped");
    // There may be no registry. The result of clearing the address is dropped, so a failure there
    // does not stop the shutdown.
    if (HostRegistry* registry = manager.host_registry()) {
      (void)registry->ClearHTTPAddr(manager.context(), manager.host_id());
    }
  }
  if (sampler) sampler->Stop();

  manager.Close();
  log.Info("data manager shut down gracefully");
  if (manager.CleanupLoopRunning()) {
    // The running cleanup is not waited for: a move ended at any point
    // leaves each dataset whole in one place (ArchiveBatchCommands), so
    // ending now loses nothing.
    std::fflush(nullptr);
    // _Exit runs no destructors, so the manager's wait is skipped; it need not write out stdio
    // buffers either, hence the flush just before.
    std::_Exit(0);
  }
  return 0;
}

}  // namespace dm
