// GET /healthz: 200 when Redis answers PING within a second (one PING
// serves the requests of the next 250 ms) and the last
// cleanup run did not fail; 503 with the reason otherwise. Never
// authenticated, so it names the failed check and nothing more (the
// errors themselves are in the log).
#include <chrono>
#include <memory>
#include <mutex>

#include "app/http/api_routes.h"
#include "app/http/http_reply.h"
#include "common/json_writer.h"
#include "redis/redis_client.h"

namespace dm {
namespace {

constexpr std::chrono::seconds kPingTimeout{1};
// A PING answered (or not) this recently stands for the next requests.
constexpr std::chrono::milliseconds kPingReuse{250};

// The last PING's outcome, shared by the requests of one route.
class PingCache {
 public:
  bool Ok(RedisClient& client, const Context& parent) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!read_ || now - at_ >= kPingReuse) {
      auto [ctx, cancel] = Context::WithTimeout(parent, kPingTimeout);
      ok_ = client.Ping(ctx).ok();
      cancel();
      at_ = std::chrono::steady_clock::now();
      read_ = true;
    }
    return ok_;
  }

 private:
  std::mutex mu_;  // held over the PING: concurrent requests wait for one
  bool read_ = false;
  bool ok_ = false;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace

HttpRoute HealthRoute(ApiServices& services) {
  DataManager& manager = services.manager;
  auto pings = std::make_shared<PingCache>();
  return {"GET", "/healthz", false, [&manager, pings](const HttpRequest&, HttpResponse& res) {
            std::string reason;
            const char* redis = "not configured";
            if (TaskQueue* queue = manager.task_queue(); queue != nullptr) {
              const bool ping = pings->Ok(*queue->GetRedisClient(), manager.context());
              redis = ping ? "ok" : "unreachable";
              if (!ping) reason = "redis did not answer PING within 1s";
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
