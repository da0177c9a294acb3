// The Redis writes of a decided task, in two forms. The plain form is the
// pipeline RetryTask, AddTask and MoveToDeadLetterQueue send: each command
// takes effect on its own. The compare-and-set form is what the lease
// reclamation sends: one Lua script per decision that the server runs
// atomically, applying the same commands (same keys, values and expiries)
// only while the record the decision was taken on still holds exactly the
// text that was read, so a lease renewed by its worker or a task already
// reclaimed by another process is left alone. Scripts are immutable and
// shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "queue/task.h"
#include "redis/redis_client.h"
#include "redis/redis_script.h"

namespace dm {

inline constexpr std::string_view kTaskKeyPrefix = "ml:task:";
inline constexpr std::string_view kQueueKey = "ml:queue";
inline constexpr int64_t kTaskExpirySeconds = 604800;  // 7 days
inline constexpr int64_t kDLQExpirySeconds = 2592000;  // 30 days

std::string TaskKey(std::string_view id);        // "ml:task:<id>"
std::string DeadLetterKey(std::string_view id);  // "task:dlq:<id>"

// SET ml:task:<id> <json> EX 604800; ZADD ml:queue <priority> <id>;
// HSET ml:status:<job> status .. task_id .. updated_at <now>; ZCARD ml:queue.
std::vector<RedisArgs> EnqueueCommands(const Task& task, std::string json, Time now);
// SET task:dlq:<id> <json> EX 2592000; ZREM ml:queue <id>.
std::vector<RedisArgs> DeadLetterCommands(const Task& task, std::string json);

// The two scripts, for PipelineWithScripts.
const RedisScript& RequeueScript();
const RedisScript& DeadLetterScript();

// EnqueueCommands as one script, applied only while `read_key` holds
// `read_value`. Replies with the ZCARD once applied, -1 when the record
// changed; an error (nothing written) when ml:queue or the status hash
// holds another type.
RedisArgs RequeueIfUnchanged(std::string_view read_key, std::string read_value, const Task& task,
                             std::string json, Time now);

// DeadLetterCommands as one script, applied only while `read_key` holds
// `read_value` and the dead-letter key still holds `dead_letter_read`
// (nullopt: no value). Replies 1 once applied, 0 when either changed; an
// error (nothing written) when ml:queue holds another type.
RedisArgs DeadLetterIfUnchanged(std::string_view read_key, std::string read_value, const Task& task,
                                std::string json,
                                const std::optional<std::string>& dead_letter_read);

}  // namespace dm
