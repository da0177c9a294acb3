/*
 * Checks form parsing, exact name lookup and percent decoding, including the escapes that must be
 * refused.
 */
#include "common/http_message.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(ParseFormFields, DecodesPairsInOrderAndRefusesBrokenEscapes) {
  // The escaped '&' and '=' in key must not split it, the doubled '&' adds no pair, and bare gets
  // an empty value.
  std::optional<HttpFields> f = ParseFormFields("csrf=ab%2Fc&key=a+b%26c%3D&&empty=&bare");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (HttpFields{{"csrf", "ab/c"}, {"key", "a b&c="}, {"empty", ""}, {"bare", ""}}));
  EXPECT_EQ(FieldValue(*f, "key"), "a b&c=");
  EXPECT_EQ(FieldValue(*f, "KEY"), std::nullopt);
  EXPECT_EQ(FieldValue(*f, "missing"), std::nullopt);
  EXPECT_EQ(ParseFormFields("")->size(), 0u);
  for (const char* bad : {"key=%", "key=%4", "key=%zz", "%G0=x"}) {
    EXPECT_FALSE(ParseFormFields(bad).has_value()) << bad;
  }
  // A path keeps its '+'.
  EXPECT_EQ(PercentDecode("a+b%20c", false), "a+b c");
}

}  // namespace
}  // namespace dm
