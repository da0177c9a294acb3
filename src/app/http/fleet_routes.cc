// GET /v1/fleet and GET /v1/locate/<name> ("data:read"): the fleet view
// that the fleet and locate commands print with --json, so that a
// scheduler can place a job where its data already is. The documents come
// from FleetReply and LocateReply, which know nothing of the server.
#include <string>
#include <utility>

#include "app/fleet_view.h"
#include "app/http/api_routes.h"
#include "app/http/http_reply.h"

namespace dm {

namespace {

struct JsonReply {
  int status = 200;
  std::string body;
};

// 200 with the document, 503 (the document with its error) when Redis
// could not be read or is not configured.
JsonReply FleetReply(DataManager& manager) {
  HostRegistry* registry = manager.host_registry();
  Result<std::vector<HostRecord>> hosts =
      registry != nullptr ? registry->Hosts(manager.context())
                          : Result<std::vector<HostRecord>>(Error("no Redis configured"));
  return {hosts.ok() ? 200 : 503, FleetDocument(hosts, Clock::Real().Now())};
}

JsonReply LocateReply(DataManager& manager, const std::string& name) {
  HostRegistry* registry = manager.host_registry();
  Result<std::vector<std::string>> hosts =
      registry != nullptr ? registry->Locate(manager.context(), name)
                          : Result<std::vector<std::string>>(Error("no Redis configured"));
  return {hosts.ok() ? 200 : 503,
          LocateDocument(name, hosts,
                         hosts.ok() ? StaleHosts(manager, name) : std::vector<std::string>())};
}

void Send(HttpResponse& res, JsonReply reply) {
  JSONReply(res, reply.status, std::move(reply.body));
}

}  // namespace

HttpRoute FleetRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  return {"GET", "/v1/fleet", false,
          Guarded(services.auth, PermissionOfCommand("fleet"), "GET /v1/fleet",
                  [&manager](const HttpRequest&, HttpResponse& res, const User&) {
                    Send(res, FleetReply(manager));
                  })};
}

HttpRoute LocateRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  HttpRoute route{"GET", "/v1/locate/", true, nullptr};
  route.handler = Guarded(services.auth, PermissionOfCommand("locate"), "GET /v1/locate/<name>",
                          [&manager](const HttpRequest& req, HttpResponse& res, const User&) {
                            Send(res, LocateReply(manager, req.name));
                          });
  return route;
}

}  // namespace dm
