#include "redis/redis_script.h"

#include <gtest/gtest.h>

#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

// A script reaches the server once per script cache: the first EVALSHA, and
// the first after the cache was emptied, are answered NOSCRIPT, loaded and
// sent again; the caller sees only the script's own replies.
TEST(RedisScriptTest, PipelineLoadsScriptsTheServerDoesNotKnow) {
  auto server = RedisServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().message();
  auto client = RedisClient::Connect(*RedisOptionsFor((*server)->addr(), "", 0));
  ASSERT_TRUE(client.ok());
  const Context ctx = Context::Background();
  const RedisScript add("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  const RedisScript fail("return redis.error_reply('ERR refused ' .. ARGV[1])");
  EXPECT_EQ((*server)->RawCommand({"SCRIPT", "LOAD", add.source()}).value(), add.sha());
  ASSERT_EQ((*server)->RawCommand({"SCRIPT", "FLUSH"}).value(), "+OK");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) {
      ASSERT_EQ((*server)->RawCommand({"SCRIPT", "FLUSH"}).value(), "+OK");
    }
    ASSERT_TRUE((*client)->Set(ctx, "n", "10").ok());
    PipelineResult p = PipelineWithScripts(
        **client, ctx, {add.Command({"n"}, {"5"}), {"GET", "n"}, add.Command({"n"}, {"1"})},
        {&add, &fail});
    ASSERT_TRUE(p.status.ok()) << p.status.error().message();
    ASSERT_EQ(p.replies.size(), 3u);
    EXPECT_EQ(p.replies[0].integer, 15);
    // A resent script runs after the commands that followed it.
    EXPECT_EQ(p.replies[1].str, round == 1 ? "15" : "10");
    EXPECT_EQ(p.replies[2].integer, 16);

    PipelineResult e =
        PipelineWithScripts(**client, ctx, {fail.Command({}, {"x"}), {"GET", "n"}}, {&add, &fail});
    ASSERT_FALSE(e.status.ok());
    EXPECT_NE(e.status.error().message().find("ERR refused x"), std::string::npos);
    EXPECT_EQ(e.replies.at(1).str, "16");
  }
}

}  // namespace
}  // namespace dm
