// GET /v1/datasets ("data:read"): the datasets on the ML server, the same
// document that `list --json` prints.
#include <string>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "app/json_documents.h"

namespace dm {

HttpRoute DatasetsRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  return {"GET", "/v1/datasets", false,
          Guarded(services.auth, PermissionOfCommand("list"), "GET /v1/datasets",
                  [&manager](const HttpRequest&, HttpResponse& res, const User&) {
                    Result<std::vector<DatasetEntry>> datasets = manager.ListDatasetEntries();
                    JSONReply(res, datasets.ok() ? 200 : 500,
                              datasets.ok() ? ListDocument(*datasets, manager.ListPartialCopies())
                                            : ListErrorDocument(datasets.error()));
                  })};
}

}  // namespace dm
