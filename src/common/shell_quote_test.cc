/*
 * Checks the quoting first as exact text, then by letting sh parse it and comparing the output
 * with the input.
 */
#include "common/shell_quote.h"

#include <gtest/gtest.h>

#include <string>

#include "common/shell_for_test.h"

namespace dm {
namespace {

TEST(ShellQuoteTest, Rule) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("abc"), "'abc'");
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shellQuote("''"), "''\"'\"''\"'\"''");
}

// The quoted word must reach the shell as exactly the original bytes.
TEST(ShellQuoteTest, RoundTripsHostileTextThroughSh) {
  const std::string hostile[] = {"my data", "it's", "a;b", "$(touch x)", "`id`", "-rf",
                                 "line\nbreak", "tab\t", "\\back", "*", "\"dq\"", "''"};
  for (const auto& text : hostile) {
    // With %s, printf interprets no escapes in its argument and adds no line break, so the output
    // can be compared byte for byte.
    const ShellForTest r = RunShellForTest("printf %s " + shellQuote(text));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, text);
  }
}

}  // namespace
}  // namespace dm
