#include "common/ticker.h"

#include <algorithm>
#include <utility>

namespace dm {

Ticker::Ticker(Duration period)
    : Ticker(
          period, [] { return std::chrono::steady_clock::now(); },
          [](const Context& ctx, SteadyTime until) { return ctx.WaitUntil(until); }) {}

Ticker::Ticker(Duration period, NowFunc now, WaitUntilFunc wait_until)
    : period_(period),
      now_(std::move(now)),
      wait_until_(std::move(wait_until)),
      start_(now_()),
      last_receive_(start_) {}

bool Ticker::Wait(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first tick due after the last one was taken is the pending one (or
  // the one to wait for); every later one that fell due meanwhile was dropped.
  auto since = last_receive_ - start_;
  auto k = since / period_ + 1;
  SteadyTime next = start_ + k * period_;
  if (ctx.Done()) return false;
  if (now_() < next && wait_until_(ctx, next)) return false;
  last_receive_ = std::max(next, now_());
  return true;
}

}  // namespace dm
