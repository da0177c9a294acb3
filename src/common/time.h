// Wall-clock time as the program stores and prints it. The zero Time
// (the clock's epoch) stands for "no time recorded"; its text form is
// "0001-01-01T00:00:00Z" so that records written by other programs of the
// job system read and write the same way.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dm {

using Time = std::chrono::system_clock::time_point;

inline constexpr Time kZeroTime{};
inline bool IsZeroTime(Time t) { return t == kZeroTime; }

// Clock is the source of "now" for code whose behaviour depends on it, so
// tests can fix the time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // The system clock.
  static const Clock& Real();
};

// RFC 3339 in the local zone ("Z" for a zero offset) with up to nine
// fractional digits, trailing zeros dropped (and no fraction when it is 0).
std::string FormatRFC3339Nano(Time t);
// RFC 3339 in the local zone with exactly three fractional digits.
std::string FormatRFC3339Millis(Time t);
// RFC 3339 in UTC with "Z", up to nine fractional digits.
std::string FormatRFC3339NanoUTC(Time t);
// Parses RFC 3339 ("Z" or a numeric offset, optional fraction).
Result<Time> ParseRFC3339(std::string_view text);

// Broken-down local time of `t` (as localtime_r gives it).
struct LocalTime {
  int year, month, day, hour, minute, second;
  long nanos;
  long offset_seconds;
};
LocalTime ToLocal(Time t);
LocalTime ToUTC(Time t);

}  // namespace dm
