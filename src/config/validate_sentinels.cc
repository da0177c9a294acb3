#include "config/validate_sentinels.h"

#include "common/printf.h"
#include "config/validation.h"

namespace dm {

Status ValidateRedisSentinels(const std::vector<std::string>& sentinels,
                              const std::string& master_name) {
  if (sentinels.empty()) return Error("redis_sentinels must be set when redis_master_name is set");
  for (const std::string& addr : sentinels) {
    if (Status s = ValidateRedisAddr(addr); !s.ok()) {
      return Errorf("invalid redis sentinel address %q: %w", addr, s.error());
    }
  }
  if (master_name.empty())
    return Error("redis_master_name must be set when redis_sentinels is set");
  return OkStatus();
}

}  // namespace dm
