/*
 * Wires the daemon's HTTP side together and takes it down again. Start builds the tracker, gauges,
 * listing and fetch pool, hands references to them to the routes, and opens the server last. A
 * fetch runs on a pool worker, which reports its progress to the tracker and drops the shared
 * listing when it ends. Stop shuts the same parts down in an order that lets requests in flight
 * finish.
 */
#include "app/http/daemon_http.h"

#include <algorithm>
#include <utility>

#include "app/http/listen_policy.h"
#include "app/http/status_gather.h"
#include "common/printf.h"
#include "queue/program_metrics.h"
#include "queue/task_queue.h"

namespace dm {

Status CheckDaemonHTTP(const DataConfig& config) {
  if (config.HTTPListen.empty()) return OkStatus();
  Result<ListenAddr> addr = ParseListenAddr(config.HTTPListen);
  if (!addr.ok()) return Errorf("invalid HTTP listen address: %w", addr.error());
  return CheckListenPolicy(config.HTTPListen, *addr, config.Auth.enabled);
}

DaemonHTTP::DaemonHTTP(DataManager& manager) : manager_(manager) {}

DaemonHTTP::~DaemonHTTP() { Stop(); }

// The callbacks below capture plain pointers to objects that `http` owns on the heap; these stay
// valid when the returned unique_ptr is moved.
Result<std::unique_ptr<DaemonHTTP>> DaemonHTTP::Start(DataManager& manager) {
  const DataConfig& config = manager.config();
  Result<ListenAddr> addr = ParseListenAddr(config.HTTPListen);
  if (!addr.ok()) return Errorf("invalid HTTP listen address: %w", addr.error());

  std::unique_ptr<DaemonHTTP> http(new DaemonHTTP(manager));
  const Logger logger = manager.logger();
  TaskQueue* queue = manager.task_queue();
  // Without a task queue the tracker is given no Redis client.
  http->tracker_ =
      std::make_unique<FetchTracker>(queue != nullptr ? queue->GetRedisClient() : nullptr,
                                     Context::Background(), Clock::Real(), StatusHost(config));
  FetchTracker* tracker = http->tracker_.get();
  http->gauges_ = std::make_unique<DiskGauges>(manager);
  DiskGauges* gauges = http->gauges_.get();
  http->listing_ = std::make_unique<SharedListing>(
      [&manager, gauges] { return ListDatasetsDocument(manager, gauges); });
  SharedListing* listing = http->listing_.get();
  // A cleanup run (the loop's, the API's, a fetch's space check) changes
  // the listing and the archive: both are read again at once.
  manager.SetCleanupObserver([gauges, listing](const CleanupOutcome&) {
    gauges->ArchiveChanged();
    // The standing answer must be dropped before Get, which would otherwise be free to return it.
    // The new listing also refreshes the gauges, through ListDatasetsDocument.
    listing->Invalidate();
    listing->Get();
  });
  auto fetch = [&manager, logger, tracker, listing](const Context& ctx, const std::string& job,
                                                    const std::string& dataset,
                                                    const std::string& id) {
    tracker->Running(id);
    FetchOutcome outcome;
    Status s = manager.FetchDataset(ctx, job, dataset, &outcome);
    listing->Invalidate();
    // The fleet sees the new copy now, not at the next period's report.
    if (!ctx.Done()) manager.RequestHostReport();
    // Only a failure under a cancelled context counts as cancelled; a fetch that completed just
    // before the shutdown is still recorded as finished.
    if (!s.ok() && ctx.Done()) {
      tracker->Cancelled(id, s.error().message());
    } else {
      tracker->Finished(id, s, outcome);
    }
    // The metric has three results only, so a cancelled fetch is counted as "failed" although the
    // tracker keeps it apart.
    RecordFetch(!s.ok()                                        ? "failed"
                : outcome.kind == FetchOutcome::Kind::kPresent ? "present"
                                                               : "copied");
    if (!s.ok()) {
      logger.Job(ctx, job, "")
          .Error("failed to fetch dataset", "dataset", dataset, "fetch_id", id, "error", s.error());
    }
    return s;
  };
  FetchPool::Hooks hooks;
  hooks.queued = [tracker](const std::string& job, const std::string& dataset) {
    return tracker->Queued(job, dataset);
  };
  hooks.dropped = [tracker](const std::string& id) {
    tracker->Cancelled(id, "the daemon shut down before the fetch ran");
  };
  // Clamped while still signed: 0 would leave no worker, and -1 would become an enormous size_t.
  const size_t workers = static_cast<size_t>(std::max<int64_t>(config.HTTPFetchWorkers, 1));
  http->pool_ = std::make_unique<FetchPool>(manager.context(), workers, kFetchQueueCapacity, fetch,
                                            std::move(hooks));
  // Holds references, not copies. The members behind them are declared before the server, so they
  // are destroyed after it.
  http->services_.reset(new ApiServices{manager, config.Auth, *http->pool_, *http->tracker_,
                                         *http->listing_, *http->gauges_});
  http->pages_.reset(new PageServices{manager, config.Auth, http->sessions_, *http->tracker_});
  std::vector<HttpRoute> routes = ApiRoutes(*http->services_);
  for (HttpRoute& r : PageRoutes(*http->pages_)) routes.push_back(std::move(r));

  // Requests can arrive as soon as this returns or even earlier, so everything a route uses must
  // exist by now.
  Result<std::unique_ptr<HttpServer>> server =
      HttpServer::Start(*addr, std::move(routes), HttpServerOptions{});
  // Returning here destroys `http`, whose destructor runs Stop: a failed bind therefore also
  // cancels the manager's context and removes the observer.
  if (!server.ok()) return server.error();
  http->server_ = std::move(*server);
  return http;
}

// The members are tested because a failed Start can get here without a server. No new request
// should reach the pool while it ends, so the server stops accepting first. The manager is
// cancelled before the final server stop, since a handler still busy in a cleanup or a listing
// would otherwise hold that up. The destructor calls this again after an explicit Stop, so each
// step must bear repeating.
void DaemonHTTP::Stop() {
  if (server_) server_->BeginStop();
  if (pool_) pool_->Stop();
  manager_.Cancel();
  // A cleanup that outlives the HTTP side no longer reaches its listing.
  manager_.SetCleanupObserver(nullptr);
  if (server_) server_->Stop();
}

}  // namespace dm
