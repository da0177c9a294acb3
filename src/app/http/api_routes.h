// The daemon's HTTP routes and what they need. Each route lives in its own
// file; ApiRoutes assembles the table:
//
//   GET  /metrics               Prometheus text ("metrics:read" with auth on)
//                               (disk gauges older than a few seconds: listed first)
//   GET  /healthz               Redis and the last cleanup, never authenticated
//   GET  /v1/datasets           "data:read", the datasets on the ML server
//   GET  /v1/transfers/<name>   "data:read", the dataset's transfer record
//   POST /v1/fetch              "data:create", queues fetches (202, an id each)
//   GET  /v1/fetches/<id>       "data:read", what became of one fetch
//   POST /v1/cleanup            "data:delete", one cleanup run
//   GET  /v1/fleet              "data:read", the hosts of the fleet registry
//   GET  /v1/locate/<name>      "data:read", the hosts that hold a dataset
//
// The routes only read the services and call the manager's thread-safe
// operations, so any number may run at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/http/disk_gauges.h"
#include "app/http/fetch_pool.h"
#include "app/http/fetch_tracker.h"
#include "app/http/shared_listing.h"
#include "app/http/http_server.h"
#include "auth/auth_middleware.h"
#include "config/auth_config.h"
#include "core/data_manager.h"

namespace dm {

struct ApiServices {
  DataManager& manager;
  const AuthConfig& auth;
  FetchPool& fetches;
  FetchTracker& tracker;
  SharedListing& listing;
  DiskGauges& gauges;
};

// What GET /v1/datasets answers, listed now (for SharedListing); the
// listing also sets `gauges` when given.
SharedListing::Answer ListDatasetsDocument(DataManager& manager, DiskGauges* gauges = nullptr);

std::vector<HttpRoute> ApiRoutes(ApiServices& services);

// A handler behind AuthMiddleware whose user must be an administrator or
// hold `permission` (the rule the commands follow, AuthorizeCommand); any
// other user gets 403 "Forbidden: user <name> lacks <permission> for
// <route>", `route` being, say, "POST /v1/fetch".
HttpHandler Guarded(const AuthConfig& auth, std::string_view permission,
                                 const std::string& route, AuthenticatedHandler next);

// The permission of the command a route does the work of (list, fetch,
// cleanup), so that the API grants what the command line grants.
std::string_view PermissionOfCommand(std::string_view command);

HttpRoute MetricsRoute(ApiServices& services);
HttpRoute HealthRoute(ApiServices& services);
HttpRoute DatasetsRoute(ApiServices& services);
HttpRoute TransferRoute(ApiServices& services);
HttpRoute FetchRoute(ApiServices& services);
HttpRoute FetchStatusRoute(ApiServices& services);
HttpRoute CleanupRoute(ApiServices& services);
HttpRoute FleetRoute(ApiServices& services);
HttpRoute LocateRoute(ApiServices& services);

}  // namespace dm
