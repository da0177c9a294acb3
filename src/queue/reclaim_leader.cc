/*
 * Uses a Redis key with an expiry as a lease, so that one process at a time runs reclamation. Beat
 * and Renew both go through Step, which runs one Lua script and unpacks its three numbers. The
 * script decides on the server's clock, so differing clocks between hosts do not matter. After a
 * pass, NotePass pushes a JSON record onto a capped list.
 */
#include "queue/reclaim_leader.h"

#include <unistd.h>

#include <chrono>
#include <random>

#include "common/json_writer.h"
#include "common/printf.h"
#include "redis/redis_client.h"
#include "redis/redis_script.h"

namespace dm {

namespace {

constexpr const char* kLeaderKey = "ml:reclaim:leader";
constexpr const char* kLastPassKey = "ml:reclaim:last_pass";
constexpr const char* kPassesKey = "ml:reclaim:passes";
constexpr int kPassesKept = 100;

// KEYS: leader, last pass. ARGV: token, lease ms, period ms, slack ms,
// mode ("beat" or "renew"). Returns {leads, pass due, now ms}.
const RedisScript& LeaderScript() {
  // Redis runs the script atomically, so two processes cannot claim the same pass. With a period
  // of 60,000 ms the lease is 30,000 and the slack 7,500, so a pass is due 52,500 ms after the
  // last claim, and a missing last-pass key makes it due at once. In "renew" mode the lease is
  // handled alike, but the script returns before it reads that key.
  static const RedisScript script(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local token, lease, period, slack = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local holder = redis.call('GET', KEYS[1])
if holder == token then
  redis.call('PEXPIRE', KEYS[1], lease)
elseif not holder then
  redis.call('SET', KEYS[1], token, 'PX', lease)
else
  return {0, 0, now}
end
if ARGV[5] == 'renew' then return {1, 0, now} end
local last = tonumber(redis.call('GET', KEYS[2]) or '0')
if now - last >= period - slack then
  redis.call('SET', KEYS[2], now, 'PX', period * 10)
  return {1, 1, now}
end
return {1, 0, now}
)lua");
  return script;
}

// Rounds down but never below 1, because Redis rejects an expiry of 0 in SET and deletes the key
// on PEXPIRE 0.
int64_t Millis(Duration d) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string NewReclaimerToken() {
  // The last byte stays zero, so the name is terminated even if gethostname cuts it short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // The random part separates processes that share host name and pid, as can happen in containers;
  // equal tokens would both pass as the holder.
  std::random_device rd;
  return Sprintf("%s:%d:%x", host, static_cast<int>(::getpid()), static_cast<uint32_t>(rd()));
}

ReclaimLeader::ReclaimLeader(RedisClient& client, std::string token, Duration period)
    : client_(client), token_(std::move(token)), period_(period) {}

Result<LeaderBeat> ReclaimLeader::Beat(const Context& ctx) { return Step(ctx, "beat"); }

Result<LeaderBeat> ReclaimLeader::Renew(const Context& ctx) { return Step(ctx, "renew"); }

Result<LeaderBeat> ReclaimLeader::Step(const Context& ctx, const char* mode) {
  RedisArgs cmd = LeaderScript().Command(
      {kLeaderKey, kLastPassKey},
      {token_, std::to_string(Millis(period_ / 2)), std::to_string(Millis(period_)),
       std::to_string(Millis(beat() / 2)), mode});
  PipelineResult p = PipelineWithScripts(client_, ctx, {cmd}, {&LeaderScript()});
  if (!p.status.ok()) return p.status.error();
  // Checked before the elements are indexed, since the script's contract is exactly three values.
  if (p.replies.empty() || p.replies[0].kind != RedisReply::Kind::kArray ||
      p.replies[0].elements.size() != 3) {
    return Error("redis: unexpected reply to the reclaimer lease script");
  }
  const auto& e = p.replies[0].elements;
  return LeaderBeat{e[0].integer == 1, e[1].integer == 1, e[2].integer};
}

Status ReclaimLeader::NotePass(const Context& ctx, int64_t started_ms, const ReclaimStats& stats) {
  JSONWriter w(kRecordJSON);
  w.BeginObject();
  w.Key("holder").String(token_);
  w.Key("started_ms").Int(started_ms);
  w.Key("duration_seconds").Number(std::chrono::duration<double>(stats.duration).count());
  w.Key("keys").Int(stats.keys);
  w.Key("applied").Int(stats.applied);
  w.EndObject();
  // New records go in at the head, so trimming to indexes 0 to 99 drops the oldest and keeps 100.
  PipelineResult p =
      client_.Pipeline(ctx, {{"LPUSH", kPassesKey, std::move(w).Take()},
                             {"LTRIM", kPassesKey, "0", std::to_string(kPassesKept - 1)}});
  return p.status;
}

}  // namespace dm
