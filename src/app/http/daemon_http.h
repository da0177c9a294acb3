// The daemon's HTTP side, when `http_listen` is set: the fetch pool of the
// JSON API and the server with the API routes and the pages (with their
// browser sessions), from start-up until the
// daemon shuts down. Start and Stop belong to the daemon's thread; the
// routes run on the server's request threads.
#pragma once

#include <memory>
#include <string>

#include "app/http/api_routes.h"
#include "app/http/disk_gauges.h"
#include "app/http/fetch_pool.h"
#include "app/http/fetch_tracker.h"
#include "app/http/http_server.h"
#include "app/http/page_routes.h"
#include "app/http/page_sessions.h"
#include "common/result.h"
#include "config/data_config.h"
#include "core/data_manager.h"

namespace dm {

// Datasets that may wait for a fetch worker.
inline constexpr size_t kFetchQueueCapacity = 32;

// The start-up check made before the manager is built: a non-loopback
// `http_listen` needs auth.enabled (CheckListenPolicy). Succeeds when no
// address is configured.
Status CheckDaemonHTTP(const DataConfig& config);

class DaemonHTTP {
 public:
  // Binds `http_listen` and starts serving. `manager` must outlive this.
  static Result<std::unique_ptr<DaemonHTTP>> Start(DataManager& manager);
  ~DaemonHTTP();  // Stop()

  std::string address() const { return server_->address(); }

  // Ends the HTTP side promptly whatever the clients do: the server stops
  // taking connections and closes the idle ones; the fetch pool ends
  // (waiting fetches dropped, running ones cancelled and waited for); the
  // manager's context is cancelled so that handlers in flight (a cleanup,
  // a listing) return; their answers are written for a short while and
  // every connection closes. Call before the manager's Close. Idempotent.
  void Stop();

 private:
  explicit DaemonHTTP(DataManager& manager);

  DataManager& manager_;
  std::unique_ptr<FetchTracker> tracker_;
  std::unique_ptr<DiskGauges> gauges_;
  std::unique_ptr<SharedListing> listing_;
  std::unique_ptr<FetchPool> pool_;
  std::unique_ptr<ApiServices> services_;
  PageSessions sessions_;
  std::unique_ptr<PageServices> pages_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace dm
