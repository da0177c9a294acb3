/*
 * Checks the record JSON rules from both sides: how strings are escaped on writing, and how keys
 * and values are matched and range-checked on reading. The first two tests call the helpers
 * directly; the other two pass text through ParseRecordJSON, so they also depend on how the parser
 * classifies numbers and null. The parse is asserted before each read, which pins an expected
 * failure on the reader and not on the syntax.
 */
#include "redis/record_json.h"

#include <gtest/gtest.h>

#include "redis/record_json_reader.h"

namespace dm {
namespace {

TEST(AppendJSONString, EscapesLikeTheSharedWireFormat) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", "\"\\u2028 \\u2029\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJSONString(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JSONKeyFoldEquals, MatchesIgnoringCase) {
  EXPECT_TRUE(JSONKeyFoldEquals("size_bytes", "SIZE_BYTES"));
  EXPECT_TRUE(JSONKeyFoldEquals("size_bytes", "Size_Bytes"));
  EXPECT_TRUE(JSONKeyFoldEquals("task", "TA\xc5\xbf\xe2\x84\xaa"));  // long s, Kelvin sign
  EXPECT_FALSE(JSONKeyFoldEquals("size_bytes", "sizebytes"));
  EXPECT_FALSE(JSONKeyFoldEquals("name", "name "));
}

TEST(ReadJSONInt, OnlyIntegersInRange) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  // The parser holds 1.0 and 1e2 as floats, so both fail although their values are whole.
  const Case cases[] = {
      {"42", true, 42},
      {"-7", true, -7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"1.0", false, 0},
      {"1.5", false, 0},
      {"1e2", false, 0},
      {"\"3\"", false, 0},
      {"true", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<RecordJSON> v = ParseRecordJSON(c.text);
    ASSERT_TRUE(v.ok());
    int64_t got = 0;
    Status st = ReadJSONInt(*v, "T.f", &got);
    EXPECT_EQ(st.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NE(st.error().message().find("T.f"), std::string::npos);
    }
  }
}

struct Rec {
  std::string name;
};

TEST(JSONFields, ExactKeyBeatsFoldedKeyAndLaterKeysWin) {
  JSONFields<Rec> fields("Rec");
  fields.String("name", &Rec::name);
  struct Case {
    std::string json;
    std::string want;
  };
  // Both spellings reach the one field, so the member that comes last in the text wins; "keep"
  // shows that nothing was assigned.
  const Case cases[] = {
      {R"({"name":"a"})", "a"},
      {R"({"NAME":"a"})", "a"},
      {R"({"name":"a","NAME":"b"})", "b"},
      {R"({"NAME":"b","name":"a"})", "a"},
      {R"({"name":null})", "keep"},
      {R"({"other":"x"})", "keep"},
      {R"(null)", "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Rec rec{"keep"};
    Result<RecordJSON> v = ParseRecordJSON(c.json);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(fields.Decode(*v, rec).ok());
    EXPECT_EQ(rec.name, c.want);
  }
  // These parse, but Decode refuses the first two as non-objects and ReadJSONString refuses the
  // number 5.
  for (const char* bad : {"[1]", "\"x\"", "{\"name\":5}"}) {
    Rec rec;
    Result<RecordJSON> v = ParseRecordJSON(bad);
    ASSERT_TRUE(v.ok());
    EXPECT_FALSE(fields.Decode(*v, rec).ok()) << bad;
  }
  EXPECT_FALSE(ParseRecordJSON("{not json").ok());
  EXPECT_FALSE(ParseRecordJSON("{} trailing").ok());
}

}  // namespace
}  // namespace dm
