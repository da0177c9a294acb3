#include "config/validate_sentinels.h"

#include "common/printf.h"
#include "config/validation.h"

namespace dm {

Status ValidateRedisSentinels(const std::vector<std::string>& sentinels,
                              const std::string& master_name) {
  if (sentinels.empty()) return Error("redis_sentinels must be set when redis_master_name is set");
  for (const std::string& addr : sentinels) {
    // A URL would pass the address check, and may carry a password that
    // the message must not repeat.
    if (addr.rfind("redis://", 0) == 0) {
      return Error("invalid redis sentinel address: a sentinel is host:port, not a Redis URL");
    }
    if (Status s = ValidateRedisAddr(addr); !s.ok()) {
      return Errorf("invalid redis sentinel address %q: %w", addr, s.error());
    }
  }
  if (master_name.empty())
    return Error("redis_master_name must be set when redis_sentinels is set");
  return OkStatus();
}

}  // namespace dm
