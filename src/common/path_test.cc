/*
 * Pins path cleaning as pairs of input and result, then joining and the last element.
 */
#include "common/path.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"}, {"a/./b", "a/b"},
      {"a/../b", "b"},    {"/../a", "/a"},      {"../a", "../a"},    {"a/../..", ".."},
      {"./", "."},        {"/a/b/../../..", "/"}, {"a//b/../c/.", "a/c"}, {"../../x", "../../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(JoinPathTest, Table) {
  // A rooted second argument is appended; it does not replace the first.
  EXPECT_EQ(JoinPath("/home/u", "/data"), "/home/u/data");
  EXPECT_EQ(JoinPath("/home/u", "data"), "/home/u/data");
  // The empty part is skipped, and cleaning drops the trailing slash.
  EXPECT_EQ(JoinPath("/home/u/", ""), "/home/u");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(BaseName("/a/b/"), "b");
}

}  // namespace
}  // namespace dm
