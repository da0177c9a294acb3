/*
 * Raises real signals in the test process to check that the queue holds one at a time and can be
 * used again once emptied.
 */
#include "common/signal_queue.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace dm {
namespace {

TEST(SignalQueueTest, OneSlotAbsorbsSecondSignal) {
  // Must come before the first raise, since the default action of these signals ends the process.
  SignalQueue q({SIGINT, SIGTERM});
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);  // absorbed: a signal is already pending
  EXPECT_EQ(q.Wait(), SIGTERM);
  // The deadline bounds the wait for a SIGINT that should not arrive.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  EXPECT_FALSE(q.Wait(ctx).has_value());
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(q.Wait(), SIGINT);
  EXPECT_STREQ(SignalName(SIGINT), "interrupt");
  EXPECT_STREQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace dm
