#include <gtest/gtest.h>

#include <cstdlib>

#include "redis/redis_client.h"

namespace dm {
namespace {

TEST(RedisOptionsFor, UrlAndAddressForms) {
  struct Case {
    std::string addr;
    std::string want_addr;
    std::string want_user;
    std::string want_password;
    int64_t want_db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6390/2", "127.0.0.1:6390", "", "", 2},
      {"redis://:s3cret@127.0.0.1:6390", "127.0.0.1:6390", "", "s3cret", 0},
      {"redis://alice:p%40ss@127.0.0.1/", "127.0.0.1:6379", "alice", "p@ss", 0},
      {"redis://127.0.0.1", "127.0.0.1:6379", "", "", 0},
      {"redis://[::1]:7000/5", "[::1]:7000", "", "", 5},
      {"redis://h:1?db=4&read_timeout=250ms", "h:1", "", "", 4},
      // Not a URL: the address form keeps the configured password and db.
      {"127.0.0.1:6379", "127.0.0.1:6379", "", "cfgpass", 3},
      {"redis://", "redis://", "", "cfgpass", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Result<RedisOptions> o = RedisOptionsFor(c.addr, "cfgpass", 3);
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->addr, c.want_addr);
    EXPECT_EQ(o->username, c.want_user);
    EXPECT_EQ(o->password, c.want_password);
    EXPECT_EQ(o->db, c.want_db);
  }
  Result<RedisOptions> timed = RedisOptionsFor("redis://h:1?read_timeout=250ms", "", 0);
  ASSERT_TRUE(timed.ok());
  EXPECT_EQ(timed->read_timeout, std::chrono::milliseconds(250));
}

TEST(RedisOptionsFor, BadUrls) {
  const std::string bad[] = {
      "redis://host:notaport",
      "redis://host:6379/x",
      "redis://host:6379/1/2",
      "redis://host:99999",
      "redis://host?bogus=1",
      "redis://us%zzer@host",
      // Numbers the option cannot hold: milliseconds past 64 bits, a pool
      // size past int.
      "redis://host?read_timeout=9992222222222222",
      "redis://host?dial_timeout=153722867280913m",
      "redis://host?pool_size=4294967297",
  };
  for (const std::string& url : bad) {
    SCOPED_TRACE(url);
    Result<RedisOptions> o = RedisOptionsFor(url, "", 0);
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().message().rfind("invalid redis url: ", 0), 0u) << o.error().message();
    EXPECT_NE(o.error().cause(), nullptr);
  }
}

TEST(FormatRedisFloat, ShortestWithoutExponent) {
  const std::pair<double, std::string> cases[] = {
      {1.5, "1.5"},
      {90.0, "90"},
      {0.1, "0.1"},
      {-3.0, "-3"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [v, want] : cases) {
    EXPECT_EQ(FormatRedisFloat(v), want);
    EXPECT_EQ(std::strtod(FormatRedisFloat(v).c_str(), nullptr), v);
  }
}

}  // namespace
}  // namespace dm
