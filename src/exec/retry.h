// Retry runs an operation until it succeeds or its attempts are used up,
// waiting between attempts with exponential back-off. Every failure is
// retried alike; the context is looked at only during the waits, so an
// operation that should stop early must watch the context itself.
#pragma once

#include <functional>

#include "common/context.h"
#include "common/result.h"

namespace dm {

struct RetryConfig {
  int MaxAttempts = 0;      // calls of the operation at most
  Duration InitialDelay{};  // wait after the first failure
  Duration MaxDelay{};      // ceiling for any wait
  double Multiplier = 1.0;  // growth factor of the wait
};

// Waits `delay` or until `ctx` ends; true when the wait elapsed, false when
// the context ended first.
using RetryWaiter = std::function<bool(const Context& ctx, Duration delay)>;

// Calls `fn` up to MaxAttempts times. Returns no error on the first success,
// the context's end reason when it ends during a wait, else the last error.
// MaxAttempts of 0 or less calls nothing and returns no error.
Status Retry(const Context& ctx, const RetryConfig& cfg, const std::function<Status()>& fn);
// The same with the waiting done by `wait` (tests pass a recording one).
Status Retry(const Context& ctx, const RetryConfig& cfg, const std::function<Status()>& fn,
             const RetryWaiter& wait);

// 5 attempts, waits of 200, 300, 450 and 675 ms (x1.5, at most 5 s).
RetryConfig NetworkRetryConfig();
Status RetryForNetworkOperations(const Context& ctx, const std::function<Status()>& operation);

}  // namespace dm
