#include "redis/slot_lease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "redis/redis_client.h"
#include "redis_fixture/redis_server.h"

namespace dm {
namespace {

using std::chrono::milliseconds;

class SlotLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = RedisServer::Start();
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    auto client = RedisClient::Connect(*RedisOptionsFor(server_->addr(), "", 0));
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = *client;
  }

  std::unique_ptr<SlotLease> Lease(const std::string& token, int64_t capacity = 2,
                                   milliseconds lease = std::chrono::seconds(30)) {
    return std::make_unique<SlotLease>(client_, "test", capacity, lease, token);
  }

  SlotTurn Take(SlotLease& s) {
    Result<SlotTurn> t = s.TakeOrWait(ctx_);
    EXPECT_TRUE(t.ok()) << t.error().message();
    return t.ok() ? *t : SlotTurn{};
  }

  // Calls TakeOrWait on `s` until it holds the slot; false after `limit`.
  bool TakeWithin(SlotLease& s, milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Take(s).held) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  const Context ctx_ = Context::Background();
  std::unique_ptr<RedisServer> server_;
  std::shared_ptr<RedisClient> client_;
};

// Slots go first come, first served: a later caller never jumps the queue,
// even when it asks first after a slot frees; a renewal keeps the slot.
TEST_F(SlotLeaseTest, GrantsInArrivalOrder) {
  auto a = Lease("a"), b = Lease("b"), c = Lease("c"), d = Lease("d");
  EXPECT_TRUE(Take(*a).held);
  EXPECT_TRUE(Take(*b).held);
  SlotTurn tc = Take(*c), td = Take(*d);
  EXPECT_FALSE(tc.held);
  EXPECT_EQ(tc.position, 1);
  EXPECT_FALSE(td.held);
  EXPECT_EQ(td.position, 2);
  EXPECT_EQ(td.holders, 2);

  ASSERT_TRUE(a->Release(ctx_).ok());
  EXPECT_FALSE(Take(*d).held) << "d asked first but c came first";
  EXPECT_TRUE(Take(*c).held);
  EXPECT_TRUE(b->Renew(ctx_)->held);
  EXPECT_TRUE(Take(*b).held) << "taking a held slot renews it";
  ASSERT_TRUE(b->Release(ctx_).ok());
  EXPECT_TRUE(Take(*d).held);
  EXPECT_EQ(server_->RawCommand({"ZCARD", SlotKey("test", "holders")}).value(), ":2");
  EXPECT_EQ(server_->RawCommand({"ZCARD", SlotKey("test", "queue")}).value(), ":0");
}

// A holder or a waiter that stops calling is dropped after its lease: the
// next waiter takes the slot; a holder whose lease ran out while others
// wait does not get it back by renewing, nor joins the queue by renewing.
TEST_F(SlotLeaseTest, ExpiredHoldersAndWaitersFreeTheirPlace) {
  const milliseconds lease(400);
  auto gone = Lease("gone", 1, lease), silent = Lease("silent", 1, lease);
  auto next = Lease("next", 1, std::chrono::seconds(30));
  ASSERT_TRUE(Take(*gone).held);
  ASSERT_FALSE(Take(*silent).held);
  ASSERT_EQ(Take(*next).position, 2);
  // "gone" and "silent" stop calling; "next" is first in line once the
  // silent waiter's place ran out and takes the slot once gone's lease did.
  EXPECT_TRUE(TakeWithin(*next, std::chrono::seconds(20)));
  Result<SlotTurn> renewed = gone->Renew(ctx_);
  ASSERT_TRUE(renewed.ok());
  EXPECT_FALSE(renewed->held);
  SlotTurn back = Take(*silent);
  EXPECT_FALSE(back.held);
  EXPECT_EQ(back.position, 1) << "the silent waiter lost its place and queues anew";

  // With the slot free and nobody waiting, a lapsed holder's renewal takes
  // it again.
  ASSERT_TRUE(next->Release(ctx_).ok());
  ASSERT_TRUE(silent->Release(ctx_).ok());
  EXPECT_TRUE(gone->Renew(ctx_)->held);
}

// Many threads, each with its own token, take, hold and give up slots: the
// holders counted on this side never exceed the capacity, and every
// thread gets its turn.
TEST_F(SlotLeaseTest, NeverMoreHoldersThanSlots) {
  constexpr int kThreads = 8, kRounds = 5;
  constexpr int64_t kCapacity = 3;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        SlotLease s(client_, "test", kCapacity, std::chrono::seconds(30),
                    "t" + std::to_string(i) + "." + std::to_string(round));
        if (!TakeWithin(s, std::chrono::seconds(60))) return;
        int now = ++inside;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(milliseconds(5));
        --inside;
        EXPECT_TRUE(s.Release(ctx_).ok());
      }
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kThreads);
  EXPECT_LE(most.load(), kCapacity);
  EXPECT_GE(most.load(), 1);
}

// Without Redis the caller learns it at once (the fetch then goes on
// without the cap).
TEST_F(SlotLeaseTest, UnreachableRedisIsAnError) {
  server_->Kill();
  auto s = Lease("x");
  EXPECT_FALSE(s->TakeOrWait(ctx_).ok());
  EXPECT_FALSE(s->Renew(ctx_).ok());
}

}  // namespace
}  // namespace dm
