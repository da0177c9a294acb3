/*
 * Tests the retry loop in two ways. A table of configurations runs against a fake waiter that
 * records the delays and never sleeps, while the other tests go through the default wait on a
 * context. FailTimes supplies the operation and counts its calls through a pointer, so a test can
 * tell how often it ran.
 */
#include "exec/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace dm {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Records the waits instead of sleeping.
struct RecordingWaiter {
  std::vector<Duration> waits;
  // The returned function holds a pointer to this object, so the object must outlive it. Returning
  // true stands for a wait that elapsed, which keeps the loop going.
  RetryWaiter Get() {
    return [this](const Context&, Duration d) {
      waits.push_back(d);
      return true;
    };
  }
};

// Fails `failures` times, then succeeds.
std::function<Status()> FailTimes(int failures, int* calls) {
  // The counter also decides the outcome, so it must start at 0: with 2 failures, calls 1 and 2
  // fail and call 3 succeeds.
  return [failures, calls]() -> Status {
    ++*calls;
    if (*calls <= failures) return Error("failure " + std::to_string(*calls));
    return OkStatus();
  };
}

TEST(RetryTest, AttemptsAndWaits) {
  struct Case {
    const char* name;
    RetryConfig cfg;
    int failures;
    int want_calls;
    std::vector<Duration> want_waits;
    const char* want_error;  // nullptr: success
  };
  const RetryConfig net = NetworkRetryConfig();
  // In the ceiling row the third wait would be 400 ms and is cut to 250. In the last row 3 ns x
  // 1.5 = 4.5 is cut to 4, and the next wait grows from that 4 to 6.
  const Case cases[] = {
      {"no attempts calls nothing", {0, milliseconds(1), seconds(1), 2}, 100, 0, {}, nullptr},
      {"negative attempts calls nothing",
       {-3, milliseconds(1), seconds(1), 2},
       100,
       0,
       {},
       nullptr},
      {"one attempt never waits", {1, milliseconds(1), seconds(1), 2}, 100, 1, {}, "failure 1"},
      {"first success stops", net, 0, 1, {}, nullptr},
      {"success on the third call", net, 2, 3, {milliseconds(200), milliseconds(300)}, nullptr},
      {"network preset always failing",
       net,
       100,
       5,
       {milliseconds(200), milliseconds(300), milliseconds(450), milliseconds(675)},
       "failure 5"},
      {"ceiling",
       {4, milliseconds(100), milliseconds(250), 2},
       100,
       4,
       {milliseconds(100), milliseconds(200), milliseconds(250)},
       "failure 4"},
      {"truncated to whole nanoseconds",
       {4, nanoseconds(3), seconds(1), 1.5},
       100,
       4,
       {nanoseconds(3), nanoseconds(4), nanoseconds(6)},
       "failure 4"},
  };
  for (const auto& c : cases) {
    RecordingWaiter waiter;
    int calls = 0;
    Status s = Retry(Context::Background(), c.cfg, FailTimes(c.failures, &calls), waiter.Get());
    EXPECT_EQ(calls, c.want_calls) << c.name;
    EXPECT_EQ(waiter.waits, c.want_waits) << c.name;
    if (c.want_error == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message(), c.want_error) << c.name;
    }
  }
}

TEST(RetryTest, ContextEndingDuringAWaitReturnsItsReasonAndStops) {
  // The first wait is far longer than any scheduling delay, so the context
  // surely ends during it.
  const RetryConfig cfg{5, std::chrono::minutes(10), std::chrono::minutes(10), 1};
  for (bool by_deadline : {false, true}) {
    auto [ctx, cancel] = by_deadline ? Context::WithTimeout(Context::Background(), milliseconds(50))
                                     : Context::WithCancel(Context::Background());
    int calls = 0;
    std::thread canceller;
    if (!by_deadline) {
      // The init capture copies the cancel function under a new name, because a C++17 lambda
      // cannot capture a structured binding directly.
      canceller = std::thread([c = cancel] {
        std::this_thread::sleep_for(milliseconds(50));
        c();
      });
    }
    Status s = Retry(ctx, cfg, FailTimes(100, &calls));
    // Joined before an ASSERT can leave the test, since destroying a joinable std::thread
    // terminates the process.
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_EQ(calls, 1);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(by_deadline ? ErrorKind::kDeadlineExceeded : ErrorKind::kCancelled))
        << s.error().message();
    EXPECT_EQ(s.error().message(), by_deadline ? "context deadline exceeded" : "context canceled");
  }
}

TEST(RetryTest, ContextIsNotLookedAtBeforeTheFirstCall) {
  // The context is over before Retry starts, yet the first call succeeds and no wait is reached,
  // so the result is a success.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  int calls = 0;
  Status s = RetryForNetworkOperations(ctx, FailTimes(0, &calls));
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(calls, 1);
}

TEST(RetryTest, NetworkPresetReallyWaits) {
  int calls = 0;
  // The steady clock cannot be set back during the test. Only a lower bound is checked, because a
  // busy machine may take longer.
  auto start = std::chrono::steady_clock::now();
  Status s = RetryForNetworkOperations(Context::Background(), FailTimes(100, &calls));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(calls, 5);
  EXPECT_FALSE(s.ok());
  // 200 + 300 + 450 + 675 ms of waiting at least.
  EXPECT_GE(took, milliseconds(1625));
}

}  // namespace
}  // namespace dm
