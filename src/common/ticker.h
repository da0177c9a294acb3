// Ticker delivers ticks every `period`, counted from its creation, to one
// receiver. Like a one-slot channel it keeps at most one pending tick: ticks
// that fall due while the receiver is busy and a tick is already pending are
// dropped, so a slow receiver gets one tick at once when it comes back and
// then follows the original schedule again.
#pragma once

#include <chrono>
#include <mutex>

#include "common/context.h"

namespace dm {

class Ticker {
 public:
  explicit Ticker(Duration period);

  // Blocks until the next tick (true) or until `ctx` ends (false). When both
  // are ready, either may win.
  bool Wait(const Context& ctx);

  Duration period() const { return period_; }

 private:
  const Duration period_;
  const SteadyTime start_;
  SteadyTime last_receive_;
  std::mutex mu_;
};

}  // namespace dm
