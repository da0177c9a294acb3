// The check of the Redis Sentinel settings: the sentinels to ask and the
// name of the master they watch.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace dm {

// Each sentinel must be a valid host:port (ValidateRedisAddr), and a master
// name goes with the sentinels both ways. Errors:
//   "invalid redis sentinel address %q: %w"
//   "invalid redis sentinel address: a sentinel is host:port, not a Redis URL"
//   "redis_master_name must be set when redis_sentinels is set"
//   "redis_sentinels must be set when redis_master_name is set"
Status ValidateRedisSentinels(const std::vector<std::string>& sentinels,
                              const std::string& master_name);

}  // namespace dm
