// UsageSeries keeps a host's used bytes over time in Redis, so a daemon
// that restarts still draws the last day: the list "ml:usage:<host>" holds
// one "<unix seconds> <bytes>" text per sample, oldest first, trimmed to
// the newest kUsageSamples on every append (a day of one sample a minute,
// and a margin). The key belongs to this family alone. Holds no state but
// the client and the key; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace dm {

class RedisClient;

inline constexpr size_t kUsageSamples = 1500;

struct UsageSample {
  int64_t at = 0;  // Unix seconds
  int64_t used_bytes = 0;
};

std::string UsageSeriesKey(std::string_view host);  // "ml:usage:" + host

class UsageSeries {
 public:
  // `client` may be null: then Append does nothing and Read finds nothing.
  UsageSeries(std::shared_ptr<RedisClient> client, std::string host);

  // RPUSH and LTRIM in one pipeline.
  Status Append(const Context& ctx, const UsageSample& sample);
  // Every sample kept, oldest first; entries that do not parse are left
  // out (the list is shared, so anyone may have written it).
  Result<std::vector<UsageSample>> Read(const Context& ctx) const;

 private:
  std::shared_ptr<RedisClient> client_;
  std::string key_;
};

}  // namespace dm
