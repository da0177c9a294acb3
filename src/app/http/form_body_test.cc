/*
 * Checks decoding, lookup and the refusal of broken escapes in names as well as values.
 */
#include "app/http/form_body.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(FormBody, DecodesFieldsAndRefusesBrokenEscapes) {
  // The empty piece in "&&" is dropped, while "empty=" and "bare" both give an empty value.
  std::optional<FormFields> f = ParseFormBody("csrf=ab%2Fc&key=a+b%26c%3D&&empty=&bare");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (FormFields{{"csrf", "ab/c"}, {"key", "a b&c="}, {"empty", ""}, {"bare", ""}}));
  EXPECT_EQ(FormValue(*f, "key"), "a b&c=");
  EXPECT_EQ(FormValue(*f, "missing"), "");
  EXPECT_EQ(ParseFormBody("")->size(), 0u);
  for (const char* bad : {"key=%", "key=%4", "key=%zz", "%G0=x"}) {
    EXPECT_FALSE(ParseFormBody(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace dm
