/*
 * Gathers the pages of a cursor walk into one vector and tidies it once at the end, since
 * duplicates can lie on different pages.
 */
#include "redis/scan_keys.h"

#include <algorithm>

#include "redis/redis_client.h"

namespace dm {

Result<std::vector<std::string>> ScanKeys(RedisClient& client, const Context& ctx,
                                          std::string_view prefix, int64_t count) {
  std::vector<std::string> keys;
  const std::string match = std::string(prefix) + "*";
  uint64_t cursor = 0;
  do {
    Result<ScanPage> page = client.Scan(ctx, cursor, match, count);
    // A failed page drops the keys gathered so far; the caller gets no partial list.
    if (!page.ok()) return page.error();
    keys.insert(keys.end(), page->keys.begin(), page->keys.end());
    cursor = page->cursor;
  } while (cursor != 0);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace dm
