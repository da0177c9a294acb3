#include "app/http/daemon_http.h"

#include <algorithm>
#include <utility>

#include "app/http/listen_policy.h"
#include "common/printf.h"

namespace dm {

Status CheckDaemonHTTP(const DataConfig& config) {
  if (config.HTTPListen.empty()) return OkStatus();
  Result<ListenAddr> addr = ParseListenAddr(config.HTTPListen);
  if (!addr.ok()) return Errorf("invalid HTTP listen address: %w", addr.error());
  return CheckListenPolicy(config.HTTPListen, *addr, config.Auth.enabled);
}

DaemonHTTP::DaemonHTTP(DataManager& manager) : manager_(manager) {}

DaemonHTTP::~DaemonHTTP() { Stop(); }

Result<std::unique_ptr<DaemonHTTP>> DaemonHTTP::Start(DataManager& manager) {
  const DataConfig& config = manager.config();
  Result<ListenAddr> addr = ParseListenAddr(config.HTTPListen);
  if (!addr.ok()) return Errorf("invalid HTTP listen address: %w", addr.error());

  std::unique_ptr<DaemonHTTP> http(new DaemonHTTP(manager));
  const Logger logger = manager.logger();
  auto fetch = [&manager, logger](const Context& ctx, const std::string& job,
                                  const std::string& dataset) {
    Status s = manager.FetchDataset(ctx, job, dataset);
    if (!s.ok()) {
      logger.Job(ctx, job, "")
          .Error("failed to fetch dataset", "dataset", dataset, "error", s.error());
    }
    return s;
  };
  const size_t workers = static_cast<size_t>(std::max<int64_t>(config.HTTPFetchWorkers, 1));
  http->pool_ = std::make_unique<FetchPool>(manager.context(), workers, kFetchQueueCapacity, fetch);
  http->services_.reset(new ApiServices{manager, config.Auth, *http->pool_});

  Result<std::unique_ptr<HttpServer>> server =
      HttpServer::Start(*addr, ApiRoutes(*http->services_), HttpServerOptions{});
  if (!server.ok()) return server.error();
  http->server_ = std::move(*server);
  return http;
}

void DaemonHTTP::Stop() {
  if (server_) server_->BeginStop();
  if (pool_) pool_->Stop();
  manager_.Cancel();
  if (server_) server_->Stop();
}

}  // namespace dm
