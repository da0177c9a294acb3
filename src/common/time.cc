/*
 * Converts instants, held as seconds and nanoseconds since 1970, to and from calendar dates and
 * RFC 3339 text, and does their arithmetic. On the way out, Format asks ToCivil for the fields;
 * that picks the offset for the time's zone, adds it to the seconds and splits the sum into date
 * and clock. On the way in, ParseRFC3339 reads the fields, counts the days and takes the offset
 * off again. Nanoseconds stay within 0 to 999999999, also before 1970, because splitting rounds
 * down and carries into the seconds.
 */
#include "common/time.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <limits>
#include <ostream>

#include "common/printf.h"

namespace dm {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time(std::chrono::system_clock::now()); }
};

// Floor division and its remainder (0 <= rem < d) for d > 0.
int64_t FloorDiv(int64_t n, int64_t d, int64_t* rem) {
  int64_t q = n / d, r = n % d;
  // C++ division rounds toward zero, so a negative remainder is moved up by one divisor: -1 over
  // 1000000000 gives -1 with remainder 999999999.
  if (r < 0) {
    r += d;
    --q;
  }
  *rem = r;
  return q;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, which puts the leap day last, so the month formula below
  // needs no leap case. 1970-01-01 becomes year 1969, day 306, and comes out as 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The civil date of a day count since 1970-01-01.
void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of a
  // 400-year era: 146096 - 100 + 4 - 1 = 145999 gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

// The host zone's offset at `sec`, in whole minutes (so the text written
// with it reads back as the same instant). 0 when the C library cannot
// place the instant.
long HostOffsetSeconds(int64_t sec) {
  const time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff / 60 * 60;
}

CivilTime Broken(const Time& t, long offset) {
  CivilTime c{};
  int64_t rem = 0;
  // The offset goes in before the split so that the date shifts too: second 0 at -3600 is day -1,
  // hour 23.
  const int64_t days = FloorDiv(t.UnixSeconds() + offset, 86400, &rem);
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = t.Nanos();
  c.offset_seconds = offset;
  return c;
}

std::string NumericOffset(long offset) {
  const char sign = offset < 0 ? '-' : '+';
  // Works on the magnitude so that the sign appears once: -5400 gives -01:30.
  const long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string ZoneText(const Time& t, long offset) {
  switch (t.zone()) {
    case Time::Zone::kUTC:
      return "Z";
    case Time::Zone::kLocal:
      return offset == 0 ? "Z" : NumericOffset(offset);
    case Time::Zone::kOffset:
      return NumericOffset(offset);
    case Time::Zone::kUnknownOffset:
      return "-00:00";
  }
  return "Z";
}

std::string Fraction(long nanos, bool trim, int digits) {
  // Padding to nine digits keeps leading zeros (5000000 is .005). Cutting never rounds, so .9999
  // in three digits stays .999 and no carry into the second is needed.
  std::string f = fmt::format("{:09}", nanos).substr(0, static_cast<size_t>(digits));
  if (trim) {
    while (!f.empty() && f.back() == '0') f.pop_back();
  }
  return f.empty() ? "" : "." + f;
}

// Four digits at least; a year before 0 (which no record holds) as "-" and
// the digits of its magnitude.
std::string Year(int64_t year) {
  return year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
}

std::string Format(const Time& t, bool trim, int digits) {
  // Fields and offset come from one call, so the clock reading and the zone text agree.
  const CivilTime c = ToCivil(t);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", Year(c.year), c.month, c.day, c.hour,
                     c.minute, c.second, Fraction(c.nanos, trim, digits),
                     ZoneText(t, c.offset_seconds));
}

}  // namespace

Time::Time(duration since_epoch) { *this = FromUnix(0, since_epoch.count()); }

Time::Time(std::chrono::system_clock::time_point tp)
    : Time(std::chrono::duration_cast<duration>(tp.time_since_epoch())) {}

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  int64_t rem = 0;
  t.sec_ = seconds + FloorDiv(nanos, kNanosPerSecond, &rem);
  t.nsec_ = static_cast<int32_t>(rem);
  // Set explicitly because a default Time is in UTC.
  t.zone_ = Zone::kLocal;
  return t;
}

Time Time::WholeSeconds() const {
  Time t = *this;
  t.nsec_ = 0;
  return t;
}

Time& Time::operator+=(duration d) {
  int64_t rem = 0;
  sec_ += FloorDiv(d.count(), kNanosPerSecond, &rem);
  nsec_ += static_cast<int32_t>(rem);
  // Both parts are below one second, so the sum fits 32 bits and one carry is enough. Subtracting
  // 500ms arrives here as -1 second plus 500000000 nanoseconds.
  if (nsec_ >= kNanosPerSecond) {
    nsec_ -= static_cast<int32_t>(kNanosPerSecond);
    ++sec_;
  }
  return *this;
}

Time& Time::operator-=(duration d) {
  // The smallest duration has no positive counterpart, so negating it would overflow; it is added
  // as the maximum plus 1.
  if (d == duration::min()) {
    *this += duration::max();
    return *this += duration(1);
  }
  return *this += -d;
}

Time::duration operator-(const Time& a, const Time& b) {
  // 128 bits are needed because a span of 9999 years in nanoseconds overflows 64.
  const __int128 ns =
      (static_cast<__int128>(a.sec_) - b.sec_) * kNanosPerSecond + (a.nsec_ - b.nsec_);
  constexpr auto kMax = std::numeric_limits<Time::duration::rep>::max();
  constexpr auto kMin = std::numeric_limits<Time::duration::rep>::min();
  if (ns > kMax) return Time::duration(kMax);
  if (ns < kMin) return Time::duration(kMin);
  return Time::duration(static_cast<Time::duration::rep>(ns));
}

const Clock& Clock::Real() {
  static const RealClock clock;
  return clock;
}

std::string FormatRFC3339Nano(const Time& t) { return Format(t, true, 9); }
std::string FormatRFC3339Millis(const Time& t) { return Format(t, false, 3); }
std::string FormatRFC3339NanoUTC(const Time& t) { return Format(t.InUTC(), true, 9); }

CivilTime ToCivil(const Time& t) {
  switch (t.zone()) {
    case Time::Zone::kLocal:
      // Looked up for this instant on each call, so a time moved across a summer time change gets
      // its new offset.
      return Broken(t, HostOffsetSeconds(t.UnixSeconds()));
    case Time::Zone::kOffset:
      return Broken(t, t.FixedOffsetSeconds());
    case Time::Zone::kUTC:
    case Time::Zone::kUnknownOffset:
      break;
  }
  return Broken(t, 0);
}

CivilTime ToLocal(const Time& t) { return ToCivil(t.InLocal()); }
CivilTime ToUTC(const Time& t) { return ToCivil(t.InUTC()); }

void PrintTo(const Time& t, std::ostream* os) { *os << FormatRFC3339Nano(t); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&] { return Errorf("parsing time %q: invalid RFC 3339 time", s); };
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(s[pos + k]))) return false;
      out = out * 10 + (s[pos + k] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test must come before the fixed positions are indexed; num checks its own bounds.
  if (!num(0, 4, Y) || s.size() < 19 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec))
    return fail();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return fail();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits past the ninth are consumed but not kept.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return fail();
    // Scales to nanoseconds: ".5" leaves 5 after one digit, and eight more steps make 500000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  Time t;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    t.zone_ = Time::Zone::kUTC;
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) ||
        oh > 23 || om > 59)
      return fail();
    const int32_t offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    // "-00:00" gets its own zone so that it is written back unchanged; "+00:00" stays a fixed
    // offset.
    if (offset == 0 && s[i] == '-') {
      t.zone_ = Time::Zone::kUnknownOffset;
    } else {
      t.zone_ = Time::Zone::kOffset;
      t.offset_ = offset;
    }
    i += 6;
  } else {
    return fail();
  }
  if (i != s.size()) return fail();
  // Local time minus the offset gives UTC: 12:00 at +02:00 is 43200 - 7200 = 36000, or 10:00. The
  // offset is still 0 for "Z" and "-00:00".
  t.sec_ = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
           m * 60 + sec - t.offset_;
  t.nsec_ = static_cast<int32_t>(nanos);
  // Second 60 and day 31 roll over; a time that rolls past year 9999 could
  // not be written back.
  if (ToCivil(t).year > 9999) return fail();
  return t;
}

}  // namespace dm
