// GET /healthz: 200 when Redis answers PING within a second and the last
// cleanup run did not fail; 503 with the reason otherwise. Never
// authenticated, so it names the failed check and nothing more (the
// errors themselves are in the log).
#include <chrono>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "redis/redis_client.h"

namespace dm {
namespace {

constexpr std::chrono::seconds kPingTimeout{1};

}  // namespace

HttpRoute HealthRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  return {"GET", "/healthz", false, [&manager](const httplib::Request&, httplib::Response& res) {
            nlohmann::ordered_json doc;
            std::string reason;
            if (TaskQueue* queue = manager.task_queue(); queue != nullptr) {
              auto [ctx, cancel] = Context::WithTimeout(manager.context(), kPingTimeout);
              Status ping = queue->GetRedisClient()->Ping(ctx);
              cancel();
              doc["redis"] = ping.ok() ? "ok" : "unreachable";
              if (!ping.ok()) reason = "redis did not answer PING within 1s";
            } else {
              doc["redis"] = "not configured";
            }
            std::optional<CleanupOutcome> last = manager.LastCleanup();
            if (last) {
              nlohmann::ordered_json cleanup;
              cleanup["at"] = FormatRFC3339Nano(last->at);
              cleanup["ok"] = last->status.ok();
              doc["last_cleanup"] = cleanup;
              if (!last->status.ok() && reason.empty()) reason = "the last cleanup failed";
            } else {
              doc["last_cleanup"] = nullptr;
            }
            nlohmann::ordered_json out;
            out["status"] = reason.empty() ? "ok" : "unavailable";
            if (!reason.empty()) out["reason"] = reason;
            out.update(doc);
            JSONReply(res, reason.empty() ? 200 : 503, out);
          }};
}

}  // namespace dm
