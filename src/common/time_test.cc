#include "common/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace dm {
namespace {

class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void SetTZ(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(TimeTest, FormatsInLocalZone) {
  auto t = ParseRFC3339("2024-01-31T23:59:59.120Z");
  ASSERT_TRUE(t.ok());
  SetTZ("UTC");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-01-31T23:59:59.12Z");
  EXPECT_EQ(FormatRFC3339Millis(*t), "2024-01-31T23:59:59.120Z");
  SetTZ("CET-1");
  EXPECT_EQ(FormatRFC3339Nano(*t), "2024-02-01T00:59:59.12+01:00");
  EXPECT_EQ(FormatRFC3339NanoUTC(*t), "2024-01-31T23:59:59.12Z");
}

TEST_F(TimeTest, ParseRoundTripAndZero) {
  auto a = ParseRFC3339("2024-06-01T10:00:00.123456789+02:00");
  auto b = ParseRFC3339("2024-06-01T08:00:00.123456789Z");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(IsZeroTime(*zero));
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  for (const char* bad : {"", "2024-01-01", "2024-01-01T00:00:00", "2024-13-01T00:00:00Z", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace dm
