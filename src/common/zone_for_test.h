// For tests: the process's time zone (TZ) set for as long as a
// ZoneForTest lives, and what was there before put back when it goes.
// Not for tests that run threads which read the zone meanwhile.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace dm {

class ZoneForTest {
 public:
  // `tz` nullptr: the zone stays as it is until Set.
  explicit ZoneForTest(const char* tz = "UTC") {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    if (tz != nullptr) Set(tz);
  }
  ~ZoneForTest() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneForTest(const ZoneForTest&) = delete;
  ZoneForTest& operator=(const ZoneForTest&) = delete;

  static void Set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace dm
