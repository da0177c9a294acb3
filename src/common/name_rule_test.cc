/*
 * Runs one table of names through ValidateJobName and compares the exact error text, so a reworded
 * message or a reordered check fails here.
 */
#include "common/name_rule.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(ValidateJobNameTest, Rule) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // Rows with two faults pin the order of the checks: "./" and "../etc/passwd" hold a slash, so
  // the character check answers before the dot check is reached.
  const Case cases[] = {
      {"", "job name cannot be empty"},
      {"train/set", "job name contains invalid characters: train/set"},
      {"a:b", "job name contains invalid characters: a:b"},
      {"a\\b", "job name contains invalid characters: a\\b"},
      {"<x>", "job name contains invalid characters: <x>"},
      {"say\"hi\"", "job name contains invalid characters: say\"hi\""},
      {"a|b", "job name contains invalid characters: a|b"},
      {"what?", "job name contains invalid characters: what?"},
      {"*", "job name contains invalid characters: *"},
      // The first failing check decides.
      {"../etc/passwd", "job name contains invalid characters: ../etc/passwd"},
      {"a..b", "job name contains path traversal: a..b"},
      {"..", "job name contains path traversal: .."},
      {"...", "job name contains path traversal: ..."},
      {"x..", "job name contains path traversal: x.."},
      // "." would name the data directory itself.
      {".", "job name contains path traversal: ."},
      {".hidden", ""},
      {"release.2", ""},
      {"./", "job name contains invalid characters: ./"},
      {"my data", ""},
      {"it's", ""},
      {"a;b", ""},
      {"$(rm -rf x)`y`", ""},
      {"-rf", ""},
      {" padded ", ""},
      {"d\xc3\xa9j\xc3\xa0", ""},
  };
  for (const auto& c : cases) {
    Status s = ValidateJobName(c.name);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the expectation fails, so s.error() is not
      // called for an accepted name.
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    } else {
      // An assertion, because the next lines read s.error(), which needs a failed status; it ends
      // the test at this row.
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message(), c.error);
      // The messages are built with %s, and only %w attaches a cause.
      EXPECT_EQ(s.error().cause(), nullptr);
    }
  }
}

}  // namespace
}  // namespace dm
