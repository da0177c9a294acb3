/*
 * Checks the writer's comma placement, its number formats at the extremes, and its string escaping
 * in both styles. Results are compared as whole texts, so a stray comma or blank fails the test.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace dm {
namespace {

// Empty and nested brackets come between other items, which shows that the comma flag is right
// again after each close.
TEST(JSONWriterTest, CommasNestingAndValues) {
  JSONWriter w(kLogJSON);
  w.BeginObject().Key("a").BeginArray().EndArray().Key("b").BeginObject().EndObject();
  w.Key("list").BeginArray().Int(1).BeginObject().Key("x").Null().EndObject().BeginArray();
  w.String("s").Bool(false).EndArray().Bool(true).EndArray();
  w.Key("opt").OptString(std::nullopt).Key("n").OptInt(-3).EndObject();
  // Line can only be called on an rvalue and moves the text out, so w is not used afterwards.
  EXPECT_EQ(std::move(w).Line(),
            R"({"a":[],"b":{},"list":[1,{"x":null},["s",false],true],"opt":null,"n":-3})"
            "\n");
}

TEST(JSONWriterTest, NumbersPrintExactlyOrShortest) {
  // The upper half is INT64_MAX and the lower half all ones, which makes the largest signed
  // 128-bit value; -max128 - 1 is then the lowest, reached without overflow.
  const __int128 max128 = (static_cast<__int128>(INT64_MAX) << 64) | UINT64_MAX;
  struct Case {
    std::function<void(JSONWriter&)> write;
    std::string want;
  };
  // INT64_MAX is widened before the multiplication by 4, which would overflow in 64 bits. The sum
  // 0.1 + 0.2 needs 17 digits to read back the same.
  const Case cases[] = {
      {[](JSONWriter& w) { w.Int(0); }, "0"},
      {[](JSONWriter& w) { w.Int(INT64_MIN); }, "-9223372036854775808"},
      {[](JSONWriter& w) { w.Int(static_cast<__int128>(INT64_MAX) * 4); }, "36893488147419103228"},
      {[&](JSONWriter& w) { w.Int(max128); }, "170141183460469231731687303715884105727"},
      {[&](JSONWriter& w) { w.Int(-max128 - 1); }, "-170141183460469231731687303715884105728"},
      {[](JSONWriter& w) { w.Number(1.5); }, "1.5"},
      {[](JSONWriter& w) { w.Number(90); }, "90"},
      {[](JSONWriter& w) { w.Number(1e-06); }, "1e-06"},
      {[](JSONWriter& w) { w.Number(0.1 + 0.2); }, "0.30000000000000004"},
      {[](JSONWriter& w) { w.Number(std::numeric_limits<double>::infinity()); }, "null"},
      {[](JSONWriter& w) { w.Number(std::nan("")); }, "null"},
  };
  for (const Case& c : cases) {
    // A new writer for each case, because a second value in the same one would follow a comma.
    JSONWriter w(kLogJSON);
    c.write(w);
    EXPECT_EQ(w.text(), c.want);
  }
}

// Strings as the style says: the records escape HTML characters, the
// documents do not; both escape what JSON must, U+2028 too, and replace invalid UTF-8.
TEST(JSONWriterTest, StringsFollowTheStyle) {
  // Holds HTML characters, a quote, a backslash, a line break, a backspace, U+2028 and finally a
  // byte that is not valid UTF-8.
  const std::string s = "<a&b>\"\\\n\b\xe2\x80\xa8\xff";
  JSONWriter record(kRecordJSON);
  // The '<' in the key shows that member names are escaped in the same style as values.
  record.BeginObject().Key("k<").String(s).EndObject();
  EXPECT_EQ(std::move(record).Take(),
            "{\"k\\u003c\":\"\\u003ca\\u0026b\\u003e\\\"\\\\\\n\\b\\u2028\\ufffd\"}");
  JSONWriter document(kLogJSON);
  document.String(s);
  EXPECT_EQ(document.text(), "\"<a&b>\\\"\\\\\\n\\u0008\\u2028\\ufffd\"");
}

}  // namespace
}  // namespace dm
