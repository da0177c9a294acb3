// POST /v1/cleanup ("data:delete"): one cleanup run, answered when it ends
// with the document that `cleanup --json` prints.
#include <optional>
#include <string>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "app/json_documents.h"

namespace dm {

HttpRoute CleanupRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  return {"POST", "/v1/cleanup", false,
          Guarded(services.auth, PermissionOfCommand("cleanup"), "POST /v1/cleanup",
                  [&manager](const httplib::Request& req, httplib::Response& res, const User&) {
                    if (req.has_param("dry_run") && req.get_param_value("dry_run") == "1") {
                      PlainReply(res, 501, "Not Implemented: dry run");
                      return;
                    }
                    CleanupReport report;
                    Status s = manager.CleanupOldData(&report);
                    res.status = s.ok() ? 200 : 500;
                    res.set_content(CleanupDocument(report, s.ok() ? std::nullopt
                                                                   : std::optional<std::string>(
                                                                         s.error().message())),
                                    "application/json");
                  })};
}

}  // namespace dm
