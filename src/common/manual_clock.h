// ManualClock is a Clock that shows a time the test sets: it stands still
// until Set or Advance moves it. Safe to use from any thread.
#pragma once

#include <mutex>

#include "common/time.h"

namespace dm {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time t) : now_(t) {}
  Time Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  void Advance(Time::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace dm
