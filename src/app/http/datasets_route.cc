// GET /v1/datasets ("data:read"): the datasets on the ML server, the same
// document that `list --json` prints, through the daemon's SharedListing
// (concurrent requests share one listing, which stands for about a
// second).
#include <string>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "app/json_documents.h"

namespace dm {

HttpRoute DatasetsRoute(ApiServices& services) {
  SharedListing& listing = services.listing;
  return {"GET", "/v1/datasets", false,
          Guarded(services.auth, PermissionOfCommand("list"), "GET /v1/datasets",
                  [&listing](const HttpRequest&, HttpResponse& res, const User&) {
                    SharedListing::Answer answer = listing.Get();
                    JSONReply(res, answer.status, std::move(answer.body));
                  })};
}

SharedListing::Answer ListDatasetsDocument(DataManager& manager, DiskGauges* gauges) {
  Result<DirectoryListing> listed = manager.ListDirectory();
  if (!listed.ok()) return {500, ListErrorDocument(listed.error())};
  if (gauges != nullptr) {
    gauges->Record(listed->entries,
                   listed->copies.ok() ? *listed->copies : std::vector<PartialCopy>());
  }
  return {200, ListDocument(listed->entries, listed->copies)};
}

}  // namespace dm
