/*
 * Encodes the same inputs in the record and log styles and compares both results with the literals
 * wanted.
 */
#include "common/json_string.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(JSONStringTest, BothStyles) {
  // Only the HTML row and the row with \b and \f differ between the styles; the others must come
  // out the same.
  struct Case {
    std::string in, record, log;
  } cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\"", "\"<a&b>\""},
      {"\n\r\t", "\"\\n\\r\\t\"", "\"\\n\\r\\t\""},
      {"\b\f\x01\x1f", "\"\\b\\f\\u0001\\u001f\"", "\"\\u0008\\u000c\\u0001\\u001f\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\"", "\"h\xc3\xa9\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\"", "\"\\u2028\\u2029\""},
      {"x\xffy", "\"x\\ufffdy\"", "\"x\\ufffdy\""},
  };
  for (const auto& c : cases) {
    // Fresh strings for each case, since AppendJSONString adds to what is there.
    std::string record, log;
    AppendJSONString(record, c.in, kRecordJSON);
    AppendJSONString(log, c.in, kLogJSON);
    EXPECT_EQ(record, c.record) << c.in;
    EXPECT_EQ(log, c.log) << c.in;
  }
}

}  // namespace
}  // namespace dm
