#include "queue/task_writes.h"

#include <chrono>

namespace dm {

namespace {

// RFC 3339 to whole seconds in the zone of `t` (the host's, for the clock's
// times).
std::string StampSeconds(Time t) { return FormatRFC3339Nano(t.WholeSeconds()); }

std::string StatusKey(std::string_view job) { return "ml:status:" + std::string(job); }

// Checks come first so that a script either writes everything or nothing:
// Redis does not undo the writes of a script that fails half way.
constexpr const char* kHolds = R"(
local function holds(key, kind)
  local t = redis.call('TYPE', key)['ok']
  return t == 'none' or t == kind
end
local function wrongtype()
  return redis.error_reply('WRONGTYPE Operation against a key holding the wrong kind of value')
end
)";

// KEYS: record read, record to write, ml:queue, status hash.
// ARGV: text read, new text, expiry, score, id, status, updated_at.
const char* const kRequeueBody = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return -1 end
if not holds(KEYS[3], 'zset') or not holds(KEYS[4], 'hash') then return wrongtype() end
redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3])
redis.call('ZADD', KEYS[3], ARGV[4], ARGV[5])
redis.call('HSET', KEYS[4], 'status', ARGV[6], 'task_id', ARGV[5], 'updated_at', ARGV[7])
return redis.call('ZCARD', KEYS[3])
)";

// KEYS: record read, dead-letter record, ml:queue.
// ARGV: text read, new dead-letter text, expiry, id, "1" when a dead-letter
// text was read (then ARGV[6] holds it) or "0" when there was none.
const char* const kDeadLetterBody = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
local before = redis.call('GET', KEYS[2])
if ARGV[5] == '1' then
  if before ~= ARGV[6] then return 0 end
elseif before then
  return 0
end
if not holds(KEYS[3], 'zset') then return wrongtype() end
redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3])
redis.call('ZREM', KEYS[3], ARGV[4])
return 1
)";

}  // namespace

std::string TaskKey(std::string_view id) { return std::string(kTaskKeyPrefix) + std::string(id); }
std::string DeadLetterKey(std::string_view id) { return "task:dlq:" + std::string(id); }

std::vector<RedisArgs> EnqueueCommands(const Task& task, std::string json, Time now) {
  return {
      {"SET", TaskKey(task.id), std::move(json), "EX", std::to_string(kTaskExpirySeconds)},
      {"ZADD", std::string(kQueueKey), FormatRedisFloat(static_cast<double>(task.priority)),
       task.id},
      {"HSET", StatusKey(task.job_name), "status", task.status, "task_id", task.id, "updated_at",
       StampSeconds(now)},
      {"ZCARD", std::string(kQueueKey)},
  };
}

std::vector<RedisArgs> DeadLetterCommands(const Task& task, std::string json) {
  return {
      {"SET", DeadLetterKey(task.id), std::move(json), "EX", std::to_string(kDLQExpirySeconds)},
      {"ZREM", std::string(kQueueKey), task.id},
  };
}

const RedisScript& RequeueScript() {
  static const RedisScript script(std::string(kHolds) + kRequeueBody);
  return script;
}

const RedisScript& DeadLetterScript() {
  static const RedisScript script(std::string(kHolds) + kDeadLetterBody);
  return script;
}

RedisArgs RequeueIfUnchanged(std::string_view read_key, std::string read_value, const Task& task,
                             std::string json, Time now) {
  return RequeueScript().Command(
      {std::string(read_key), TaskKey(task.id), std::string(kQueueKey), StatusKey(task.job_name)},
      {std::move(read_value), std::move(json), std::to_string(kTaskExpirySeconds),
       FormatRedisFloat(static_cast<double>(task.priority)), task.id, task.status,
       StampSeconds(now)});
}

RedisArgs DeadLetterIfUnchanged(std::string_view read_key, std::string read_value, const Task& task,
                                std::string json,
                                const std::optional<std::string>& dead_letter_read) {
  std::vector<std::string> args = {std::move(read_value), std::move(json),
                                   std::to_string(kDLQExpirySeconds), task.id,
                                   dead_letter_read ? "1" : "0"};
  if (dead_letter_read) args.push_back(*dead_letter_read);
  return DeadLetterScript().Command(
      {std::string(read_key), DeadLetterKey(task.id), std::string(kQueueKey)}, std::move(args));
}

}  // namespace dm
