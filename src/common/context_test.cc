#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/context_deadlines.h"

namespace dm {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndReportsKind) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithTimeout(parent, 1h);
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err().has_value());
  cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCancelled));
  EXPECT_EQ(child.Err()->message(), "context canceled");
  // A child made after the end is born ended.
  auto [late, late_cancel] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineEndsWaitersAndCallbacks) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired{false};
  auto cb = ctx.OnDone([&] { fired = true; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  // Cancelling afterwards does not change the reason.
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, pc] = Context::WithTimeout(Context::Background(), 20ms);
  auto [child, cc] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, DroppedContextsLeaveTheDeadlineTimer) {
  // A fetch's context has a deadline 30 minutes away and is dropped long
  // before it, as is every child that inherits it: thousands of them
  // leave a bounded number of entries (each would keep the context's
  // memory until its deadline), and a live one still ends on time.
  auto [kept, kc] = Context::WithTimeout(Context::Background(), 1h);
  for (int i = 0; i < 10000; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(kept, 1h);
    auto [child, cc] = Context::WithCancel(ctx);
    cancel();
  }
  EXPECT_LE(ContextDeadlinesWaiting(), 200u);
  auto [soon, sc] = Context::WithTimeout(kept, 20ms);
  EXPECT_TRUE(soon.WaitFor(5s));
  EXPECT_TRUE(soon.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(kept.Done());
}

TEST(ContextTest, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    auto cb = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(ctx.WaitFor(0ms));
}

TEST(ContextTest, ValuesLookThroughParents) {
  Context a = Context::WithValue(Context::Background(), "trace_id", "t1");
  auto [b, cancel] = Context::WithCancel(a);
  EXPECT_EQ(b.Value("trace_id").value_or(""), "t1");
  EXPECT_FALSE(b.Value("span_id").has_value());
}

TEST(ContextTest, ConcurrentCancelAndWait) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) waiters.emplace_back([&, c = ctx] {
    c.Wait();
    ++woke;
  });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  canceller.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 8);
}

}  // namespace
}  // namespace dm
