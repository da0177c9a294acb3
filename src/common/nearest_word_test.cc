/*
 * Checks the distance table in both argument orders, then the suggestions a short word list gives
 * at a limit of 2.
 */
#include "common/nearest_word.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(NearestWordTest, DistancesAndSuggestions) {
  struct Case {
    std::string_view a, b;
    size_t distance;
  };
  // "ca" to "abc" is 3, not 2, because a swapped pair may not be edited again by inserting a
  // letter between its halves.
  const Case cases[] = {
      {"", "", 0},           {"list", "list", 0},  {"lsit", "list", 1}, {"lst", "list", 1},
      {"max_age_hour", "max_age_hours", 1},        {"", "abc", 3},      {"abc", "", 3},
      {"fecth", "fetch", 1}, {"ca", "abc", 3},     {"kitten", "sitting", 3},
      {"cleanpu", "cleanup", 1},                   {"dameon", "daemon", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(EditDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }

  const std::vector<std::string_view> known = {"fetch", "list", "cleanup", "validate"};
  EXPECT_EQ(NearestWord("lsit", known, 2), "list");
  // Two insertions, exactly at the limit, which is still accepted.
  EXPECT_EQ(NearestWord("ls", known, 2), "list");
  EXPECT_EQ(NearestWord("valdate", known, 2), "validate");
  EXPECT_EQ(NearestWord("list", known, 2), std::nullopt);  // known already
  EXPECT_EQ(NearestWord("train", known, 2), std::nullopt);
  // The distance from the empty word is the candidate's length, and the shortest candidate has 4
  // letters.
  EXPECT_EQ(NearestWord("", known, 2), std::nullopt);
  // A tie goes to the first known word.
  EXPECT_EQ(NearestWord("ab", {"abc", "abd"}, 2), "abc");
}

}  // namespace
}  // namespace dm
