#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dm {
namespace {

TEST(TrimUnicodeSpaceTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"key", "key"},
      {" \t\n\v\f\rkey \r\n", "key"},
      {"a b", "a b"},
      {"\n", ""},
      {"\xC2\xA0key\xC2\x85", "key"},                      // NBSP, NEL
      {"\xE2\x80\x83key\xE3\x80\x80\xE2\x80\xA8", "key"},  // em space, ideographic, line sep
      {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},              // zero-width space is not white space
      {"\xFFkey ", "\xFFkey"},                             // invalid bytes are kept
      {"k\xC3\xA9y", "k\xC3\xA9y"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace dm
