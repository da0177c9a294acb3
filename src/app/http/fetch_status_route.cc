// GET /v1/fetches/<id> ("data:read", as `list`): what became of one fetch
// asked for with POST /v1/fetch: its state (queued, running, copied,
// present, failed, cancelled), attempts, bytes, error and RFC 3339 times;
// from memory for the recent ones, from Redis (`ml:fetch:<id>`) otherwise.
// 404 "No fetch <id>" when neither has it; 503 when Redis fails.
#include <string>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "common/printf.h"

namespace dm {

HttpRoute FetchStatusRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  FetchTracker& tracker = services.tracker;
  return {"GET", "/v1/fetches/", true,
          Guarded(services.auth, PermissionOfCommand("list"), "GET /v1/fetches/<id>",
                  [&manager, &tracker](const HttpRequest& req, HttpResponse& res, const User&) {
                    Result<std::optional<FetchRecord>> found =
                        tracker.Find(manager.context(), req.name);
                    if (!found.ok()) {
                      PlainReply(res, 503,
                                 Sprintf("Failed to read the fetch record: %v", found.error()));
                      return;
                    }
                    if (!found->has_value()) {
                      PlainReply(res, 404, Sprintf("No fetch %s", req.name));
                      return;
                    }
                    JSONReply(res, 200, FetchDocument(**found));
                  })};
}

}  // namespace dm
