#include "redis/redis_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = RedisServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }

  std::shared_ptr<RedisClient> Connect(const std::string& addr) {
    Result<RedisOptions> o = RedisOptionsFor(addr, "", 0);
    EXPECT_TRUE(o.ok());
    auto c = RedisClient::Connect(*o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  }

  std::unique_ptr<RedisServer> server_;
  Context ctx_ = Context::Background();
};

TEST_F(RedisClientTest, CommandsAndTheNilResult) {
  auto c = Connect(server_->addr());
  ASSERT_NE(c, nullptr);
  Result<std::string> missing = c->Get(ctx_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kRedisNil));
  EXPECT_EQ(missing.error().message(), "redis: nil");

  const std::string binary("a\0b\r\n$*", 7);
  ASSERT_TRUE(c->Set(ctx_, "k", binary).ok());
  Result<std::string> got = c->Get(ctx_, "k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, binary);

  ASSERT_TRUE(c->Set(ctx_, "ttl", "v", 604800).ok());
  EXPECT_EQ(*server_->RawCommand({"TTL", "ttl"}), ":604800");

  Result<int64_t> n = c->HSet(ctx_, "h", {{"f1", "1"}, {"f2", "2"}});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  // A command against a key of the wrong type carries the server's text.
  Result<std::string> wrong = c->Get(ctx_, "h");
  ASSERT_FALSE(wrong.ok());
  EXPECT_FALSE(wrong.error().Is(ErrorKind::kRedisNil));
  EXPECT_EQ(wrong.error().message().rfind("WRONGTYPE", 0), 0u) << wrong.error().message();

  auto many = c->MGet(ctx_, {"k", "nope", "h"});
  ASSERT_TRUE(many.ok());
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0], binary);
  EXPECT_FALSE((*many)[1].has_value());
  EXPECT_FALSE((*many)[2].has_value());

  EXPECT_EQ(*c->Del(ctx_, "k"), 1);
  EXPECT_EQ(*c->Del(ctx_, "k"), 0);
}

TEST_F(RedisClientTest, PipelineReportsTheFirstFailedCommandAndKeepsTheOthers) {
  auto c = Connect(server_->addr());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->HSet(ctx_, "hash", {{"f", "v"}}).ok());
  PipelineResult p = c->Pipeline(ctx_, {{"SET", "a", "1"},
                                        {"INCR", "hash"},
                                        {"SET", "b", "2"},
                                        {"ZADD", "hash", "1", "m"},
                                        {"GET", "missing"}});
  ASSERT_FALSE(p.status.ok());
  EXPECT_EQ(p.status.error().message().rfind("WRONGTYPE", 0), 0u);
  ASSERT_EQ(p.replies.size(), 5u);
  EXPECT_TRUE(p.replies[1].is_error());
  EXPECT_TRUE(p.replies[4].is_nil());
  // No transaction: commands around the failed ones took effect.
  EXPECT_EQ(*server_->RawCommand({"GET", "a"}), "1");
  EXPECT_EQ(*server_->RawCommand({"GET", "b"}), "2");
}

TEST_F(RedisClientTest, ScanVisitsEveryMatchingKey) {
  auto c = Connect(server_->addr());
  ASSERT_NE(c, nullptr);
  std::vector<RedisArgs> sets;
  for (int i = 0; i < 550; ++i) sets.push_back({"SET", "ml:task:" + std::to_string(i), "x"});
  for (int i = 0; i < 300; ++i) sets.push_back({"SET", "other:" + std::to_string(i), "x"});
  ASSERT_TRUE(c->Pipeline(ctx_, sets).status.ok());
  std::set<std::string> seen;
  uint64_t cursor = 0;
  int pages = 0;
  do {
    Result<ScanPage> page = c->Scan(ctx_, cursor, "ml:task:*", 100);
    ASSERT_TRUE(page.ok()) << page.error().message();
    for (const std::string& k : page->keys) {
      EXPECT_EQ(k.rfind("ml:task:", 0), 0u);
      seen.insert(k);
    }
    cursor = page->cursor;
    ++pages;
  } while (cursor != 0);
  EXPECT_EQ(seen.size(), 550u);
  EXPECT_GT(pages, 1);
}

TEST_F(RedisClientTest, UrlFormSelectsTheDatabase) {
  auto c = Connect("redis://127.0.0.1:" + std::to_string(server_->port()) + "/3");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Set(ctx_, "in3", "yes").ok());
  EXPECT_EQ(*server_->RawCommand({"GET", "in3"}), "(nil)");  // database 0
  auto db0 = Connect(server_->addr());
  EXPECT_TRUE(db0->Get(ctx_, "in3").error().Is(ErrorKind::kRedisNil));
  Result<RedisOptions> addr_form = RedisOptionsFor(server_->addr(), "", 3);
  auto c3 = RedisClient::Connect(*addr_form);
  ASSERT_TRUE(c3.ok());
  EXPECT_EQ(*(*c3)->Get(ctx_, "in3"), "yes");
}

TEST_F(RedisClientTest, EightCharacterSchemeIsAnAddressAndPingFails) {
  Result<RedisOptions> o = RedisOptionsFor("redis://", "", 0);
  ASSERT_TRUE(o.ok());
  auto c = RedisClient::Connect(*o);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("redis://"), std::string::npos) << c.error().message();
}

TEST(RedisClientAuth, PasswordIsSentAndChecked) {
  auto s = RedisServer::Start({.password = "s3cr3t pw", .extra_args = {}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  RedisServer& server = **s;
  struct Case {
    std::string name;
    Result<RedisOptions> options;
    bool ok;
  };
  const std::string port = std::to_string(server.port());
  Case cases[] = {
      {"address with password", RedisOptionsFor(server.addr(), "s3cr3t pw", 0), true},
      {"url with password", RedisOptionsFor("redis://:s3cr3t%20pw@127.0.0.1:" + port, "", 0), true},
      {"url with default user",
       RedisOptionsFor("redis://default:s3cr3t%20pw@127.0.0.1:" + port, "", 0), true},
      {"wrong password", RedisOptionsFor(server.addr(), "nope", 0), false},
      {"no password", RedisOptionsFor(server.addr(), "", 0), false},
      // The URL's (absent) password wins over the configured one.
      {"url ignores configured password",
       RedisOptionsFor("redis://127.0.0.1:" + port, "s3cr3t pw", 0), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.options.ok());
    auto client = RedisClient::Connect(*c.options);
    EXPECT_EQ(client.ok(), c.ok) << (client.ok() ? "" : client.error().message());
    if (client.ok()) {
      EXPECT_TRUE((*client)->Set(Context::Background(), "k", "v").ok());
    }
  }
}

TEST_F(RedisClientTest, CancelledContextFailsWithoutSending) {
  auto c = Connect(server_->addr());
  ASSERT_NE(c, nullptr);
  auto [cctx, cancel] = Context::WithCancel(ctx_);
  cancel();
  Status st = c->Set(cctx, "never", "sent");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kCancelled));
  PipelineResult p = c->Pipeline(cctx, {{"SET", "never", "sent"}});
  EXPECT_TRUE(p.status.error().Is(ErrorKind::kCancelled));
  auto [dctx, dcancel] = Context::WithTimeout(ctx_, milliseconds(0));
  EXPECT_TRUE(c->Set(dctx, "never", "sent").error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(*server_->RawCommand({"EXISTS", "never"}), ":0");
  dcancel();
}

TEST_F(RedisClientTest, HungServerIsBoundedByTimeoutsAndByCancellation) {
  // Short timeouts through the URL's options keep the test quick.
  Result<RedisOptions> o = RedisOptionsFor("redis://127.0.0.1:" + std::to_string(server_->port()) +
                                               "?read_timeout=200ms&write_timeout=200ms",
                                           "", 0);
  ASSERT_TRUE(o.ok());
  auto c = RedisClient::Connect(*o);
  ASSERT_TRUE(c.ok());
  server_->Pause();
  auto start = steady_clock::now();
  Status st = (*c)->Set(ctx_, "k", "v");
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kTimeout)) << st.error().message();
  // Four tries of 200 ms plus back-off, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(5));

  // A call in flight ends when its context is cancelled.
  auto [cctx, cancel] = Context::WithCancel(ctx_);
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  Result<RedisOptions> slow = RedisOptionsFor(server_->addr(), "", 0);
  auto start2 = steady_clock::now();
  auto c2 = RedisClient::New(*slow);
  Status st2 = c2->Set(cctx, "k", "v");
  canceller.join();
  EXPECT_TRUE(st2.error().Is(ErrorKind::kCancelled)) << st2.error().message();
  EXPECT_LT(steady_clock::now() - start2, std::chrono::seconds(2));
  server_->Resume();
  EXPECT_TRUE((*c)->Set(ctx_, "k", "after").ok());
}

TEST_F(RedisClientTest, ServerDeathFailsCallsAndARestartedServerIsUsedAgain) {
  auto c = Connect(server_->addr());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Set(ctx_, "k", "v").ok());
  server_->Kill();
  auto start = steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    Status st = c->Set(ctx_, "k", "v");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrorKind::kIO)) << st.error().message();
  }
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  // Broken pooled connections are replaced by fresh ones.
  ASSERT_TRUE(server_->Restart().ok());
  EXPECT_TRUE(c->Set(ctx_, "k", "again").ok());
  EXPECT_EQ(*c->Get(ctx_, "k"), "again");
}

TEST_F(RedisClientTest, ManyThreadsShareThePool) {
  auto c = Connect(server_->addr());
  ASSERT_NE(c, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 80; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string key = "t" + std::to_string(t);
        if (!c->Set(ctx_, key, std::to_string(i)).ok()) ++failures;
        auto got = c->Get(ctx_, key);
        if (!got.ok() || *got != std::to_string(i)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The pool never holds more than 50 connections (plus the fixture's).
  Result<std::string> clients = server_->RawCommand({"INFO", "clients"});
  ASSERT_TRUE(clients.ok());
  size_t at = clients->find("connected_clients:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LE(std::stoi(clients->substr(at + 18)), 51);
}

TEST_F(RedisClientTest, ClosedClientFails) {
  auto c = Connect(server_->addr());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Close().ok());
  Status st = c->Set(ctx_, "k", "v");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "redis: client is closed");
  EXPECT_FALSE(c->Close().ok());
}

}  // namespace
}  // namespace dm
