#include "common/ticker.h"

#include <gtest/gtest.h>

#include <thread>

namespace dm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TickerTest, FirstTickOnePeriodAfterStart) {
  auto start = Clock::now();
  Ticker t(200ms);
  ASSERT_TRUE(t.Wait(Context::Background()));
  EXPECT_GE(Clock::now() - start, 200ms);
}

// A receiver busy for more than two periods gets exactly one tick at once,
// then the original schedule (multiples of the period from the start).
TEST(TickerTest, SlowReceiverGetsOnePendingTickThenSchedule) {
  auto start = Clock::now();
  Ticker t(200ms);
  ASSERT_TRUE(t.Wait(Context::Background()));  // ~200ms
  std::this_thread::sleep_for(500ms);          // ticks at 400 and 600 fall due
  auto before = Clock::now();
  ASSERT_TRUE(t.Wait(Context::Background()));
  EXPECT_LT(Clock::now() - before, 100ms);
  ASSERT_TRUE(t.Wait(Context::Background()));  // the 800ms tick
  auto at = Clock::now() - start;
  EXPECT_GE(at, 800ms);
  EXPECT_LT(at, 990ms);
}

TEST(TickerTest, CancellationEndsTheWait) {
  Ticker t(1h);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  }).detach();
  EXPECT_FALSE(t.Wait(ctx));
}

}  // namespace
}  // namespace dm
