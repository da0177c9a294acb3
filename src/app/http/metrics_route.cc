// GET /metrics: the registry and the process metrics in the Prometheus
// text format. Open without authentication; with it, "metrics:read".
// Disk gauges older than kDiskGaugesMaxAge are refreshed first, through
// the shared listing (a listing in flight is waited for, not repeated).
#include <string>

#include "app/http/api_routes.h"
#include "queue/metrics_exposition.h"

namespace dm {

HttpRoute MetricsRoute(ApiServices& services) {
  SharedListing& listing = services.listing;
  DiskGauges& gauges = services.gauges;
  auto serve = [&listing, &gauges](const HttpRequest&, HttpResponse& res) {
    if (gauges.Stale()) listing.Get();
    res.status = 200;
    res.body = MetricsExposition();
    res.content_type = std::string(kMetricsContentType);
  };
  if (!services.auth.enabled) return {"GET", "/metrics", false, serve};
  return {"GET", "/metrics", false,
          Guarded(services.auth, "metrics:read", "GET /metrics",
                  [serve](const HttpRequest& req, HttpResponse& res, const User&) {
                    serve(req, res);
                  })};
}

}  // namespace dm
