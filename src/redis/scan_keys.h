// Every key under a prefix, by SCAN (never KEYS, so the server is not held
// up on a large keyspace): pages of `count` keys until the cursor comes
// back to 0, then sorted with duplicates dropped (SCAN may return a key
// twice). A key written or deleted during the walk may or may not be in
// it. Safe from any thread; the client is borrowed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace dm {

class RedisClient;

inline constexpr int64_t kScanKeysCount = 500;

Result<std::vector<std::string>> ScanKeys(RedisClient& client, const Context& ctx,
                                          std::string_view prefix, int64_t count = kScanKeysCount);

}  // namespace dm
