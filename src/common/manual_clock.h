// ManualClock is a Clock that shows a time the test sets: it stands still
// until Set or Advance moves it. Safe to read from any thread.
#pragma once

#include <atomic>

#include "common/time.h"

namespace dm {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time t) : ns_(t.time_since_epoch().count()) {}
  Time Now() const override { return Time(Time::duration(ns_.load())); }
  void Set(Time t) { ns_.store(t.time_since_epoch().count()); }
  void Advance(Time::duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<Time::rep> ns_;
};

}  // namespace dm
