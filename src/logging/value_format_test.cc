/*
 * Checks the value formatters against tables of inputs and exact results. The cases sit at the
 * edges where a form changes: the units of a duration, the exponent limits of the text and JSON
 * floats, and the characters that force quotes or escapes. Expected non-ASCII text is spelled as
 * bytes, so the comparison does not depend on the encoding of the source.
 */
#include "logging/value_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dm {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, GoStyle) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // Each step of the unit is covered: 999ns stays in nanoseconds and 1500ns moves to microseconds.
  // Once hours appear, zero minutes and seconds are kept, as in 1h0m0s. The int64_t limits differ
  // in their last digit, 808 against 807, which catches an overflow when the sign is removed.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {150ms, "150ms"},
      {1001us, "1.001ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {150s, "2m30s"},
      {1h, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-3s, "-3s"},
      {-1500ns, "-1.5\xc2\xb5s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(FormatFloatTest, TextAndJSONForms) {
  struct Case {
    double in;
    std::string text, json;
  };
  // The two forms part at 1e6, where text takes an exponent and JSON does not before 1e21, and at
  // 0.00001, where JSON stays decimal down to 1e-6. Below that the exponents differ in padding:
  // 1e-07 in text, 1e-7 in JSON.
  const Case cases[] = {
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1.5, "1.5", "1.5"},
      {0.25, "0.25", "0.25"},
      {100, "100", "100"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456, "123456", "123456"},
      {1e6, "1e+06", "1000000"},
      {1234567.5, "1.2345675e+06", "1234567.5"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},
      {-2.5e-300, "-2.5e-300", "-2.5e-300"},
      {1e100, "1e+100", "1e+100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatText(c.in), c.text) << c.text;
    EXPECT_EQ(FormatFloatJSON(c.in), c.json) << c.json;
  }
  // Checked for the text form alone, since FormatFloatJSON does not accept these values.
  EXPECT_EQ(FormatFloatText(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatText(INFINITY), "+Inf");
  EXPECT_EQ(FormatFloatText(-INFINITY), "-Inf");
}

TEST(TextStringTest, BareOrQuoted) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"my data", "\"my data\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\t", "\"tab\\t\""},
      {"\x1b[33mWRN\x1b[0m", "\"\\x1b[33mWRN\\x1b[0m\""},
      {"del\x7f", "\"del\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},
      {"zw\xe2\x80\x8bsp", "\"zw\\u200bsp\""},
      {"ideo\xe3\x80\x80", "\"ideo\\u3000\""},
      // Printable non-ASCII, backslashes and shell specials stay bare.
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"C:\\dir", "C:\\dir"},
      {"it's;$(rm)`x`<&>", "it's;$(rm)`x`<&>"},
      {"-rf", "-rf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTextString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONStringTest, Escapes) {
  struct Case {
    std::string in, want;
  };
  // The case with a NUL byte passes its length, 3, because a plain literal would end at the NUL.
  // An invalid byte turns into U+FFFD, U+2028 and U+2029 are escaped, and other valid non-ASCII
  // text is copied unchanged.
  const Case cases[] = {
      {"", "\"\""},
      {"plain <&> it's", "\"plain <&> it's\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x1b\x01\0", 3), "\"\\u001b\\u0001\\u0000\""},
      {"bad\xff!", "\"bad\\ufffd!\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLogJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace dm
