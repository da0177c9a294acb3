// Redis addresses as configured: the URL parser and the redis_addr check
// never crash.
#include "config/validation.h"
#include "fuzz_target.h"
#include "redis/redis_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = dm::FuzzText(data, size);
  (void)dm::ParseRedisURL(text);
  (void)dm::ValidateRedisAddr(text);
  (void)dm::RedisOptionsFor(text, "pw", 0);
  return 0;
}
