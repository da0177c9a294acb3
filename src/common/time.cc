#include "common/time.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "common/printf.h"

namespace dm {

namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
};

LocalTime Broken(Time t, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (utc) gmtime_r(&tt, &tm);
  else localtime_r(&tt, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     nanos,      utc ? 0 : tm.tm_gmtoff};
}

std::string Zone(long offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  long a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string Fraction(long nanos, bool trim, int digits) {
  std::string f = fmt::format("{:09}", nanos).substr(0, static_cast<size_t>(digits));
  if (trim) {
    while (!f.empty() && f.back() == '0') f.pop_back();
  }
  return f.empty() ? "" : "." + f;
}

std::string Format(Time t, bool utc, bool trim, int digits) {
  if (IsZeroTime(t)) {
    return trim ? "0001-01-01T00:00:00Z" : "0001-01-01T00:00:00." + std::string(static_cast<size_t>(digits), '0') + "Z";
  }
  LocalTime lt = Broken(t, utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", lt.year, lt.month, lt.day, lt.hour,
                     lt.minute, lt.second, Fraction(lt.nanos, trim, digits),
                     Zone(lt.offset_seconds));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

const Clock& Clock::Real() {
  static const RealClock clock;
  return clock;
}

std::string FormatRFC3339Nano(Time t) { return Format(t, false, true, 9); }
std::string FormatRFC3339Millis(Time t) { return Format(t, false, false, 3); }
std::string FormatRFC3339NanoUTC(Time t) { return Format(t, true, true, 9); }

LocalTime ToLocal(Time t) { return Broken(t, false); }
LocalTime ToUTC(Time t) { return Broken(t, true); }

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
  if (!num(0, 4, Y) || s.size() < 19 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec))
    return fail();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return fail();
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return fail();
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  long long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return fail();
    offset = (oh * 3600LL + om * 60LL) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail();
  }
  if (i != s.size()) return fail();
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && offset == 0)
    return kZeroTime;
  long long secs = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400LL +
                   h * 3600LL + m * 60LL + sec - offset;
  // Outside the clock's range (about 1678 to 2262) the time cannot be held.
  if (secs < -9223372036LL || secs > 9223372035LL) return fail();
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) +
                                                         std::chrono::nanoseconds(nanos)));
}

}  // namespace dm
