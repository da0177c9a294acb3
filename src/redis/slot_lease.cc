/*
 * Keeps the slot rules in one Lua script, with the C++ side as a thin caller: TakeOrWait, Renew
 * and Release differ only in the mode word given to Step. The script drops expired entries first,
 * then handles a release, then a token that already holds, and last a renewal or a place in the
 * queue, so each branch counts only live holders. The object does not remember whether it holds a
 * slot; each reply says so.
 */
#include "redis/slot_lease.h"

#include <utility>

#include "redis/redis_client.h"
#include "redis/redis_script.h"

namespace dm {

namespace {

// KEYS: holders, queue, waiters, ticket. ARGV: token, capacity, lease ms,
// mode ("take", "renew" or "release").
// Returns {held (0/1), position in the queue (0 when held or not queued),
// holders}.
const RedisScript& SlotScript() {
  // Ranks count from 0, and a waiter gets in when its rank is below the number of free slots. With
  // capacity 4 and 2 held, ranks 0 and 1 may take a slot in either order, while rank 2 is told
  // position 3. A token already queued keeps its ticket, so polling again does not cost it its
  // place.
  static const RedisScript script(R"lua(
local holders, queue, waiters, ticket = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local token, cap, lease, mode = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3]), ARGV[4]
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', holders, '-inf', now)
local gone = redis.call('ZRANGEBYSCORE', waiters, '-inf', now)
for i = 1, #gone do
  redis.call('ZREM', waiters, gone[i])
  redis.call('ZREM', queue, gone[i])
end
local function keep()
  for _, k in ipairs(KEYS) do redis.call('PEXPIRE', k, lease * 4) end
end
if mode == 'release' then
  redis.call('ZREM', holders, token)
  redis.call('ZREM', queue, token)
  redis.call('ZREM', waiters, token)
  return {0, 0, redis.call('ZCARD', holders)}
end
if redis.call('ZSCORE', holders, token) then
  redis.call('ZADD', holders, now + lease, token)
  keep()
  return {1, 0, redis.call('ZCARD', holders)}
end
local held = redis.call('ZCARD', holders)
if mode == 'renew' then
  if held < cap and redis.call('ZCARD', queue) == 0 then
    redis.call('ZADD', holders, now + lease, token)
    keep()
    return {1, 0, held + 1}
  end
  return {0, 0, held}
end
if not redis.call('ZSCORE', queue, token) then
  redis.call('ZADD', queue, redis.call('INCR', ticket), token)
end
redis.call('ZADD', waiters, now + lease, token)
local rank = redis.call('ZRANK', queue, token)
if rank < cap - held then
  redis.call('ZREM', queue, token)
  redis.call('ZREM', waiters, token)
  redis.call('ZADD', holders, now + lease, token)
  keep()
  return {1, 0, held + 1}
end
keep()
return {0, rank + 1, held}
)lua");
  return script;
}

}  // namespace

std::string SlotKey(const std::string& name, const char* part) {
  return "ml:slots:" + name + ":" + part;
}

SlotLease::SlotLease(std::shared_ptr<RedisClient> client, std::string name, int64_t capacity,
                     std::chrono::milliseconds lease, std::string token)
    : client_(std::move(client)),
      name_(std::move(name)),
      capacity_(capacity),
      lease_(lease),
      token_(std::move(token)) {}

Result<SlotTurn> SlotLease::TakeOrWait(const Context& ctx) { return Step(ctx, "take"); }

Result<SlotTurn> SlotLease::Renew(const Context& ctx) { return Step(ctx, "renew"); }

// Releasing a slot that is not held succeeds too, as ZREM ignores an absent token.
Status SlotLease::Release(const Context& ctx) {
  Result<SlotTurn> r = Step(ctx, "release");
  if (!r.ok()) return r.error();
  return OkStatus();
}

Result<SlotTurn> SlotLease::Step(const Context& ctx, const char* mode) {
  // The script unpacks KEYS and ARGV by position, so the order here must match its first two
  // lines.
  RedisArgs cmd = SlotScript().Command(
      {SlotKey(name_, "holders"), SlotKey(name_, "queue"), SlotKey(name_, "waiters"),
       SlotKey(name_, "ticket")},
      {token_, std::to_string(capacity_), std::to_string(lease_.count()), mode});
  PipelineResult p = PipelineWithScripts(*client_, ctx, {cmd}, {&SlotScript()});
  if (!p.status.ok()) return p.status.error();
  // Guards front() below, which is undefined on an empty list.
  if (p.replies.empty()) return Error("redis: missing reply to the slot script");
  const RedisReply& r = p.replies.front();
  // Every branch of the script returns three integers, so any other shape is not its answer.
  if (r.kind != RedisReply::Kind::kArray || r.elements.size() != 3) {
    return Error("redis: unexpected reply to the slot script");
  }
  SlotTurn turn;
  turn.held = r.elements[0].integer == 1;
  turn.position = r.elements[1].integer;
  turn.holders = r.elements[2].integer;
  return turn;
}

}  // namespace dm
