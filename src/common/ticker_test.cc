#include "common/ticker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// The schedule on a clock the test moves: each wait jumps the clock to the
// time waited for, and the receiver's busy spells move it by hand.
TEST(TickerTest, SlowReceiverGetsOnePendingTickThenSchedule) {
  struct Case {
    const char* name;
    std::vector<Duration> busy;        // before each Wait, in order
    std::vector<Duration> want_waits;  // the times waited until, from start
  };
  const Case cases[] = {
      {"prompt receiver: one period apart", {0ms, 0ms, 0ms}, {200ms, 400ms, 600ms}},
      {"busy less than a period keeps the schedule", {0ms, 150ms, 0ms}, {200ms, 400ms, 600ms}},
      // Busy from 200 to 700: the tick of 400 is pending and taken at once,
      // the tick of 600 is dropped, and the next one keeps to 800.
      {"busy two periods and more: one tick at once",
       {0ms, 500ms, 0ms, 0ms},
       {200ms, 800ms, 1000ms}},
      {"busy ending on a tick", {0ms, 400ms, 0ms}, {200ms, 800ms}},
  };
  for (const Case& c : cases) {
    const SteadyTime start = Clock::now();
    SteadyTime now = start;
    std::vector<Duration> waits;
    Ticker t(
        200ms, [&] { return now; },
        [&](const Context&, SteadyTime until) {
          waits.push_back(until - start);
          now = until;
          return false;
        });
    for (Duration busy : c.busy) {
      now += busy;
      ASSERT_TRUE(t.Wait(Context::Background())) << c.name;
    }
    EXPECT_EQ(waits, c.want_waits) << c.name;
  }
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
