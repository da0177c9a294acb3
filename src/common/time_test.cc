#include "common/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/zone_for_test.h"

namespace dm {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The host zones the tables run under: no offset, a half-hour offset, two
// zones with summer time on either side of UTC, a quarter-hour offset, and
// a POSIX rule.
const char* const kZones[] = {"UTC",           "Asia/Kolkata",   "America/New_York",
                              "Europe/Berlin", "Asia/Kathmandu", "CET-1CEST,M3.5.0,M10.5.0/3"};

class TimeTest : public ::testing::Test {
 protected:
  static void SetTZ(const char* tz) { ZoneForTest::Set(tz); }
  static Time Parse(std::string_view text) {
    Result<Time> t = ParseRFC3339(text);
    EXPECT_TRUE(t.ok()) << text;
    return t.ok() ? *t : Time{};
  }

 private:
  ZoneForTest zone_{nullptr};
};

// A time read from text is written back as it was read, whatever the host
// zone, over the whole range of four-digit years.
TEST_F(TimeTest, TextRoundTripsInItsOwnZoneUnderEveryHostZone) {
  struct Case {
    const char* text;
    const char* millis;  // FormatRFC3339Millis of it
    const char* utc;     // FormatRFC3339NanoUTC of it
  };
  const Case cases[] = {
      {"2024-06-01T12:00:00+02:00", "2024-06-01T12:00:00.000+02:00", "2024-06-01T10:00:00Z"},
      {"2024-06-01T08:34:05.5Z", "2024-06-01T08:34:05.500Z", "2024-06-01T08:34:05.5Z"},
      {"2024-06-01T12:00:00+00:00", "2024-06-01T12:00:00.000+00:00", "2024-06-01T12:00:00Z"},
      {"2024-06-01T12:00:00-00:00", "2024-06-01T12:00:00.000-00:00", "2024-06-01T12:00:00Z"},
      {"2024-12-31T23:59:59.000000001-05:30", "2024-12-31T23:59:59.000-05:30",
       "2025-01-01T05:29:59.000000001Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z"},
      {"1000-01-01T00:00:00Z", "1000-01-01T00:00:00.000Z", "1000-01-01T00:00:00Z"},
      // The ends of the old clock's range, and past them.
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145Z",
       "1677-09-21T00:12:43.145224191Z"},
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854Z",
       "2262-04-11T23:47:16.854775808Z"},
      // The ends of RFC 3339.
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00+23:59", "0000-01-01T00:00:00.000+23:59", "-0001-12-31T00:01:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999Z",
       "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59.000-23:59", "10000-01-01T23:58:59Z"},
      // A leap day in the proleptic calendar.
      {"0400-02-29T12:00:00+01:00", "0400-02-29T12:00:00.000+01:00", "0400-02-29T11:00:00Z"},
  };
  for (const char* zone : kZones) {
    SetTZ(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      const Time t = Parse(c.text);
      EXPECT_EQ(FormatRFC3339Nano(t), c.text);
      EXPECT_EQ(FormatRFC3339Millis(t), c.millis);
      EXPECT_EQ(FormatRFC3339NanoUTC(t), c.utc);
      // A copy and the result of arithmetic keep the zone.
      const Time later = t + hours(1) - hours(1);
      EXPECT_TRUE(Identical(later, t));
    }
  }
}

// Texts written with another spelling come back in the canonical one.
TEST_F(TimeTest, OtherSpellingsComeBackCanonical) {
  SetTZ("Asia/Kolkata");
  const std::pair<const char*, const char*> cases[] = {
      {"2024-06-01t12:00:00z", "2024-06-01T12:00:00Z"},
      {"2024-06-01T12:00:00.120000Z", "2024-06-01T12:00:00.12Z"},
      {"2024-06-01T12:00:00,5+01:00", "2024-06-01T12:00:00.5+01:00"},
      {"2024-06-01T12:00:00.1234567891234-01:00", "2024-06-01T12:00:00.123456789-01:00"},
      {"2024-06-01T12:00:00.000Z", "2024-06-01T12:00:00Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(FormatRFC3339Nano(Parse(in)), out) << in;
}

TEST_F(TimeTest, ComparisonsAndArithmeticAreByInstant) {
  const Time a = Parse("2024-06-01T10:00:00.123456789+02:00");
  const Time b = Parse("2024-06-01T08:00:00.123456789Z");
  const Time c = Parse("2024-06-01T03:30:00.123456789-04:30");
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  EXPECT_FALSE(Identical(a, b));
  EXPECT_EQ(a - b, nanoseconds(0));
  const Time d = Parse("2024-06-01T10:00:00.123456790+02:00");
  EXPECT_LT(a, d);
  EXPECT_GT(d, c);
  EXPECT_EQ(d - a, nanoseconds(1));
  EXPECT_EQ(a - d, nanoseconds(-1));
  EXPECT_EQ(a + nanoseconds(1), d);

  // Order over the whole range, across offsets and the zero time.
  const char* ordered[] = {"0000-01-01T00:00:00+23:59",      "0000-01-01T00:00:00Z",
                           "0001-01-01T00:00:00Z",           "1000-01-01T00:00:00Z",
                           "1677-09-21T00:12:43.145224191Z", "1970-01-01T00:00:00Z",
                           "1970-01-01T00:00:00.000000001Z", "2262-04-11T23:47:16.854775808Z",
                           "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59-23:59"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(Parse(ordered[i]), Parse(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
  }
  EXPECT_EQ(Parse("0000-01-01T00:00:00Z").UnixSeconds(), -62167219200);
  EXPECT_EQ(Parse("9999-12-31T23:59:59Z").UnixSeconds(), 253402300799);
  EXPECT_EQ(Parse("1969-12-31T23:59:59.75Z").UnixSeconds(), -1);
  EXPECT_EQ(Parse("1969-12-31T23:59:59.75Z").Nanos(), 750000000);

  // Differences beyond the reach of a duration are held at its ends.
  const Time first = Parse("0000-01-01T00:00:00Z"), last = Parse("9999-12-31T23:59:59Z");
  EXPECT_EQ(last - first, Time::duration::max());
  EXPECT_EQ(first - last, Time::duration::min());
  // Arithmetic carries through the second and the day.
  EXPECT_EQ(
      FormatRFC3339Nano(Parse("1000-12-31T23:59:59.5+01:00") + std::chrono::milliseconds(500)),
      "1001-01-01T00:00:00+01:00");
  EXPECT_EQ(FormatRFC3339Nano(Parse("0001-01-01T00:00:00.25Z") - std::chrono::milliseconds(500)),
            "0000-12-31T23:59:59.75Z");
}

// The zero time is one instant, 0001-01-01T00:00:00Z, in whatever zone it
// was written; no other time is the zero time.
TEST_F(TimeTest, ZeroTimeIsOneInstant) {
  SetTZ("Asia/Kolkata");
  EXPECT_TRUE(IsZeroTime(Time{}));
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Millis(kZeroTime), "0001-01-01T00:00:00.000Z");
  for (const char* zero : {"0001-01-01T00:00:00Z", "0001-01-01T01:00:00+01:00",
                           "0000-12-31T23:00:00-01:00", "0001-01-01T00:00:00-00:00"}) {
    const Time t = Parse(zero);
    EXPECT_TRUE(IsZeroTime(t)) << zero;
    EXPECT_EQ(FormatRFC3339Nano(t), zero);
  }
  for (const char* other : {"1970-01-01T00:00:00Z", "0001-01-01T00:00:00.000000001Z",
                            "0000-12-31T23:59:59.999999999Z", "1000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(IsZeroTime(Parse(other))) << other;
  }
  EXPECT_FALSE(IsZeroTime(Time(seconds(0))));
}

// Times the program makes itself are shown in the host's zone at their
// instant, with "Z" when that offset is zero, as before.
TEST_F(TimeTest, OwnTimesAreInTheHostZone) {
  struct Case {
    const char* zone;
    int64_t unix_seconds;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", 1717243200, "2024-06-01T12:00:00Z"},
      {"Asia/Kolkata", 1717243200, "2024-06-01T17:30:00+05:30"},
      {"Asia/Kathmandu", 1717243200, "2024-06-01T17:45:00+05:45"},
      {"Europe/Berlin", 1717243200, "2024-06-01T14:00:00+02:00"},
      {"Europe/Berlin", 1706745599, "2024-02-01T00:59:59+01:00"},
      {"America/New_York", 1706745599, "2024-01-31T18:59:59-05:00"},
      {"Europe/London", 1706745599, "2024-01-31T23:59:59Z"},
      {"Europe/London", 1717243200, "2024-06-01T13:00:00+01:00"},
  };
  for (const Case& c : cases) {
    SetTZ(c.zone);
    const Time t = Time::FromUnix(c.unix_seconds);
    EXPECT_EQ(t.zone(), Time::Zone::kLocal);
    EXPECT_EQ(FormatRFC3339Nano(t), c.text) << c.zone;
    EXPECT_EQ(FormatRFC3339Nano(Time(seconds(c.unix_seconds))), c.text) << c.zone;
    // Read back, the text is the same instant.
    EXPECT_EQ(Parse(c.text), t) << c.zone;
  }
  // A host-zone time follows the zone's rules across a change of offset.
  SetTZ("Europe/Berlin");
  const Time before = Parse("2024-03-31T01:59:59Z").InLocal();
  EXPECT_EQ(FormatRFC3339Nano(before), "2024-03-31T03:59:59+02:00");
  EXPECT_EQ(FormatRFC3339Nano(before - hours(1)), "2024-03-31T01:59:59+01:00");
  // An offset of the host zone with seconds in it (local mean time before
  // the zone had standard time) is written in whole minutes, and the wall
  // clock with it, so the text still reads back as the same instant.
  SetTZ("Asia/Kolkata");
  const Time lmt = Time::FromUnix(-5364662400);  // 1800-01-01T00:00:00Z
  EXPECT_EQ(ToLocal(lmt).offset_seconds % 60, 0);
  EXPECT_EQ(Parse(FormatRFC3339Nano(lmt)), lmt) << FormatRFC3339Nano(lmt);
  // The clock's times are in the host's zone.
  EXPECT_EQ(Clock::Real().Now().zone(), Time::Zone::kLocal);
}

TEST_F(TimeTest, CivilTimeInEachZone) {
  SetTZ("Asia/Kolkata");
  const Time t = Parse("2026-01-02T03:04:05.5+02:00");
  const CivilTime own = ToCivil(t);
  EXPECT_EQ(own.year, 2026);
  EXPECT_EQ(own.month, 1);
  EXPECT_EQ(own.day, 2);
  EXPECT_EQ(own.hour, 3);
  EXPECT_EQ(own.minute, 4);
  EXPECT_EQ(own.second, 5);
  EXPECT_EQ(own.nanos, 500000000);
  EXPECT_EQ(own.offset_seconds, 7200);
  const CivilTime utc = ToUTC(t);
  EXPECT_EQ(utc.day, 2);
  EXPECT_EQ(utc.hour, 1);
  EXPECT_EQ(utc.offset_seconds, 0);
  const CivilTime local = ToLocal(t);
  EXPECT_EQ(local.hour, 6);
  EXPECT_EQ(local.minute, 34);
  EXPECT_EQ(local.offset_seconds, 19800);
  EXPECT_EQ(ToCivil(t.InOffset(-90)).hour, 23);
  EXPECT_EQ(FormatRFC3339Nano(t.InOffset(-90)), "2026-01-01T23:34:05.5-01:30");
  EXPECT_EQ(FormatRFC3339Nano(t.InOffset(0)), "2026-01-02T01:04:05.5+00:00");
  EXPECT_EQ(FormatRFC3339Nano(t.WholeSeconds()), "2026-01-02T03:04:05+02:00");
}

TEST_F(TimeTest, MalformedTextsAreRefused) {
  for (const char* bad :
       {"", "x", "2024-01-01", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z", "2024-01-32T00:00:00Z", "2024-01-01T24:00:00Z",
        "2024-01-01T00:60:00Z", "2024-01-01T00:00:61Z", "2024-01-01T00:00:00.Z",
        "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00+01:60", "2024-01-01T00:00:00+1:00",
        "2024-01-01T00:00:00+0100", "2024-01-01T00:00:00+01:00x", "2024-01-01 00:00:00Z",
        "10000-01-01T00:00:00Z", "-001-01-01T00:00:00Z", "+2024-01-01T00:00:00Z",
        // Rolls over into year 10000 in its own zone.
        "9999-12-31T23:59:60.999999999-23:59", "9999-12-31T23:59:60Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace dm
