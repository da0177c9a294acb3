// Ticker delivers ticks every `period`, counted from its creation, to one
// receiver. Like a one-slot channel it keeps at most one pending tick: ticks
// that fall due while the receiver is busy and a tick is already pending are
// dropped, so a slow receiver gets one tick at once when it comes back and
// then follows the original schedule again. Wait may be called from one
// thread at a time (it holds a lock while it waits).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "common/context.h"

namespace dm {

class Ticker {
 public:
  // What stands in for the steady clock, and for waiting until a time
  // (true when `ctx` ended first), in tests that drive the schedule.
  using NowFunc = std::function<SteadyTime()>;
  using WaitUntilFunc = std::function<bool(const Context& ctx, SteadyTime until)>;

  explicit Ticker(Duration period);
  Ticker(Duration period, NowFunc now, WaitUntilFunc wait_until);

  // Blocks until the next tick (true) or until `ctx` ends (false). When both
  // are ready, either may win.
  bool Wait(const Context& ctx);

  Duration period() const { return period_; }

 private:
  const Duration period_;
  const NowFunc now_;
  const WaitUntilFunc wait_until_;
  const SteadyTime start_;
  SteadyTime last_receive_;
  std::mutex mu_;
};

}  // namespace dm
