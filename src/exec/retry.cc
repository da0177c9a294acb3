/*
 * Runs an operation up to a set number of times, pausing after a failure for a delay that grows by
 * a factor up to a ceiling. The short Retry passes WaitOnContext to the four-argument one, which
 * holds the loop; the network variant only supplies its preset.
 */
#include "exec/retry.h"

#include <chrono>

namespace dm {

namespace {

bool WaitOnContext(const Context& ctx, Duration delay) { return !ctx.WaitFor(delay); }

// The ceiling is tested on the double, before the cast, so a product too large for int64_t gives
// MaxDelay instead of an undefined conversion.
Duration NextDelay(Duration delay, const RetryConfig& cfg) {
  using Nanos = std::chrono::nanoseconds;
  double next =
      static_cast<double>(std::chrono::duration_cast<Nanos>(delay).count()) * cfg.Multiplier;
  double ceiling = static_cast<double>(std::chrono::duration_cast<Nanos>(cfg.MaxDelay).count());
  if (next >= ceiling) return cfg.MaxDelay;
  return std::chrono::duration_cast<Duration>(Nanos(static_cast<int64_t>(next)));
}

}  // namespace

Status Retry(const Context& ctx, const RetryConfig& cfg, const std::function<Status()>& fn) {
  return Retry(ctx, cfg, fn, WaitOnContext);
}

Status Retry(const Context& ctx, const RetryConfig& cfg, const std::function<Status()>& fn,
             const RetryWaiter& wait) {
  Duration delay = cfg.InitialDelay;
  Status last;
  for (int attempt = 0; attempt < cfg.MaxAttempts; ++attempt) {
    last = fn();
    if (last.ok()) return last;
    // No wait follows the last attempt: 5 attempts make 4 waits.
    if (attempt < cfg.MaxAttempts - 1) {
      if (!wait(ctx, delay)) {
        if (auto err = ctx.Err()) return *err;
        return CancelledError();
      }
      delay = NextDelay(delay, cfg);
    }
  }
  return last;
}

RetryConfig NetworkRetryConfig() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  return RetryConfig{5, milliseconds(200), seconds(5), 1.5};
}

Status RetryForNetworkOperations(const Context& ctx, const std::function<Status()>& operation) {
  return Retry(ctx, NetworkRetryConfig(), operation);
}

}  // namespace dm
