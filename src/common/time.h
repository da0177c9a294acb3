// Wall-clock time as the program stores and prints it.
//
// A Time is an instant, held as whole seconds since 1970-01-01T00:00:00Z
// (64 bits) and nanoseconds, so every RFC 3339 time of the years 0000-9999
// in any offset is held exactly, together with the zone it is shown in:
//  - kLocal: the host's zone at that instant (times this program takes from
//    its clock), written with "Z" when that offset is zero;
//  - kUTC: written "Z";
//  - kOffset: a fixed offset of whole minutes, written +hh:mm / -hh:mm
//    (also +00:00);
//  - kUnknownOffset: RFC 3339's "-00:00" (UTC, local offset unknown).
// A time parsed from text keeps the zone of its text, so a time read from a
// record and written back comes out byte for byte as it was read (up to the
// spelling of the fraction: nine digits at most, trailing zeros dropped).
//
// Comparisons, equality and arithmetic are by instant; the zone only changes
// how a time is printed. The zero Time (default-constructed, kZeroTime) is
// the instant 0001-01-01T00:00:00Z and stands for "no time recorded".
//
// A Time is a plain value; share it between threads like an integer.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dm {

class Time {
 public:
  using duration = std::chrono::nanoseconds;
  enum class Zone : uint8_t { kUTC, kLocal, kOffset, kUnknownOffset };

  // The zero time.
  constexpr Time() = default;
  // `since_epoch` after 1970-01-01T00:00:00Z, in the host's zone.
  explicit Time(duration since_epoch);
  // A point of the system clock, in the host's zone.
  explicit Time(std::chrono::system_clock::time_point tp);
  // `seconds` since 1970-01-01T00:00:00Z plus `nanos` (any value; carried
  // into the seconds), in the host's zone.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);

  // Whole seconds since 1970-01-01T00:00:00Z (rounded down) and the
  // nanoseconds within that second (0 to 999999999).
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }

  Zone zone() const { return zone_; }
  // The fixed offset east of UTC in seconds for kOffset, else 0 (the host
  // zone's offset for kLocal is found by ToCivil).
  int32_t FixedOffsetSeconds() const { return zone_ == Zone::kOffset ? offset_ : 0; }

  // The same instant shown in UTC ("Z"), in the host's zone, or at a fixed
  // offset of whole minutes east of UTC (|offset| below 24 hours).
  Time InUTC() const { return WithZone(Zone::kUTC, 0); }
  Time InLocal() const { return WithZone(Zone::kLocal, 0); }
  Time InOffset(int32_t offset_minutes) const {
    return WithZone(Zone::kOffset, offset_minutes * 60);
  }

  // The same zone, the fraction of the second dropped.
  Time WholeSeconds() const;

  Time& operator+=(duration d);
  Time& operator-=(duration d);
  friend Time operator+(Time t, duration d) { return t += d; }
  friend Time operator-(Time t, duration d) { return t -= d; }
  // a - b, limited to the range of `duration` (about ±292 years).
  friend duration operator-(const Time& a, const Time& b);

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  // Whether a and b are the same instant in the same zone (and so print
  // the same).
  friend bool Identical(const Time& a, const Time& b) {
    return a == b && a.zone_ == b.zone_ && a.offset_ == b.offset_;
  }

 private:
  friend Result<Time> ParseRFC3339(std::string_view text);
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  Time WithZone(Zone z, int32_t offset) const {
    Time t = *this;
    t.zone_ = z;
    t.offset_ = offset;
    return t;
  }

  int64_t sec_ = kZeroUnixSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC, kOffset only
  Zone zone_ = Zone::kUTC;
};

inline constexpr Time kZeroTime{};
inline bool IsZeroTime(const Time& t) { return t == kZeroTime; }

// Clock is the source of "now" for code whose behaviour depends on it, so
// tests can fix the time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // The system clock; its times are in the host's zone.
  static const Clock& Real();
};

// RFC 3339 in the time's own zone with up to nine fractional digits,
// trailing zeros dropped (and no fraction when it is 0).
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 in the time's own zone with exactly three fractional digits.
std::string FormatRFC3339Millis(const Time& t);
// RFC 3339 in UTC with "Z", up to nine fractional digits.
std::string FormatRFC3339NanoUTC(const Time& t);
// Parses RFC 3339 ("Z", "-00:00" or a numeric offset up to ±23:59, optional
// fraction of up to nine digits kept, further digits dropped); the result
// carries the text's zone.
Result<Time> ParseRFC3339(std::string_view text);

// Broken-down civil time (proleptic Gregorian calendar; the year may lie
// outside 0-9999 for times made by arithmetic).
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  long nanos;
  long offset_seconds;  // east of UTC
};
// In the zone the time carries.
CivilTime ToCivil(const Time& t);
// In the host's zone (as localtime_r gives it).
CivilTime ToLocal(const Time& t);
CivilTime ToUTC(const Time& t);

// How tests print a Time: its RFC 3339 text.
void PrintTo(const Time& t, std::ostream* os);

}  // namespace dm
