// GET /healthz: 200 when Redis answers PING within a second and the last
// cleanup run did not fail; 503 with the reason otherwise. Never
// authenticated, so it names the failed check and nothing more (the
// errors themselves are in the log).
#include <chrono>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "common/json_writer.h"
#include "redis/redis_client.h"

namespace dm {
namespace {

constexpr std::chrono::seconds kPingTimeout{1};

}  // namespace

HttpRoute HealthRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  return {"GET", "/healthz", false, [&manager](const HttpRequest&, HttpResponse& res) {
            std::string reason;
            const char* redis = "not configured";
            if (TaskQueue* queue = manager.task_queue(); queue != nullptr) {
              auto [ctx, cancel] = Context::WithTimeout(manager.context(), kPingTimeout);
              Status ping = queue->GetRedisClient()->Ping(ctx);
              cancel();
              redis = ping.ok() ? "ok" : "unreachable";
              if (!ping.ok()) reason = "redis did not answer PING within 1s";
            }
            std::optional<CleanupOutcome> last = manager.LastCleanup();
            if (last && !last->status.ok() && reason.empty()) reason = "the last cleanup failed";
            JSONWriter out(kLogJSON);
            out.BeginObject().Key("status").String(reason.empty() ? "ok" : "unavailable");
            if (!reason.empty()) out.Key("reason").String(reason);
            out.Key("redis").String(redis).Key("last_cleanup");
            if (last) {
              out.BeginObject().Key("at").String(FormatRFC3339Nano(last->at));
              out.Key("ok").Bool(last->status.ok()).EndObject();
            } else {
              out.Null();
            }
            out.EndObject();
            JSONReply(res, reason.empty() ? 200 : 503, std::move(out).Line());
          }};
}

}  // namespace dm
