#include "common/ticker.h"

#include <algorithm>

namespace dm {

Ticker::Ticker(Duration period)
    : period_(period), start_(std::chrono::steady_clock::now()), last_receive_(start_) {}

bool Ticker::Wait(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // The first tick due after the last one was taken is the pending one (or
  // the one to wait for); every later one that fell due meanwhile was dropped.
  auto since = last_receive_ - start_;
  auto k = since / period_ + 1;
  SteadyTime next = start_ + k * period_;
  if (ctx.Done()) return false;
  if (std::chrono::steady_clock::now() < next && ctx.WaitUntil(next)) return false;
  last_receive_ = std::max(next, std::chrono::steady_clock::now());
  return true;
}

}  // namespace dm
