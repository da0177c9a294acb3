// POST /v1/cleanup ("data:delete", as `cleanup`): one cleanup run, answered
// when it ends with the document that `cleanup --json` prints; with
// `?dry_run=1` (or `true`) the run only plans (nothing moves, no record is deleted) and
// the document shows what it would archive and where.
#include <optional>
#include <string>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "app/json_documents.h"
#include "common/printf.h"

namespace dm {

HttpRoute CleanupRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  SharedListing& listing = services.listing;
  return {"POST", "/v1/cleanup", false,
          Guarded(services.auth, PermissionOfCommand("cleanup"), "POST /v1/cleanup",
                  [&manager, &listing](const HttpRequest& req, HttpResponse& res, const User&) {
                    CleanupOptions options;
                    if (std::optional<std::string> v = req.Query("dry_run")) {
                      if (*v != "0" && *v != "1" && *v != "true" && *v != "false") {
                        PlainReply(res, 400,
                                   Sprintf("invalid dry_run value %q (use 1, 0, true or false)", *v));
                        return;
                      }
                      options.dry_run = *v == "1" || *v == "true";
                    }
                    CleanupReport report;
                    Status s = manager.CleanupOldData(&report, options);
                    if (!options.dry_run) listing.Invalidate();
                    JSONReply(res, s.ok() ? 200 : 500,
                              CleanupDocument(report, s.ok() ? std::nullopt
                                                             : std::optional<std::string>(
                                                                   s.error().message())));
                  }),
          {"dry_run"}};
}

}  // namespace dm
