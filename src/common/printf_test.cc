/*
 * Compares Sprintf and Quote output with exact strings, including padded columns of non-ASCII text
 * and the marker for a missing argument.
 */
#include "common/printf.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  Error err("boom");
  // The accented row shows that width counts characters: the first name has 7 characters in 8
  // bytes, so width 8 still adds one blank. Two invalid bytes count as two characters, so width 4
  // adds two.
  Case cases[] = {
      {Sprintf("invalid port: %d (must be 1-65535)", 70000), "invalid port: 70000 (must be 1-65535)"},
      {Sprintf("%d", int64_t{-3}), "-3"},
      {Sprintf("%o", 0640), "640"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v", err), "boom"},
      {Sprintf("%.2f GB", 1.5), "1.50 GB"},
      {Sprintf("%-6s|%6s|", "ab", "cd"), "ab    |    cd|"},
      {Sprintf("%-3s|", "abcdef"), "abcdef|"},
      {Sprintf("%-8s|%6s|", "donn\u00e9es", "\u00e9t\u00e9"), "donn\u00e9es |   \u00e9t\u00e9|"},
      {Sprintf("%-4s|", "\xff\xfe"), "\xff\xfe  |"},
      {Sprintf("%10.2f|", 1.5), "      1.50|"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s", std::string("it's")), "it's"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in, want;
  };
  // Unusual blanks such as U+00A0 and U+3000 are escaped, while a printable accented letter is
  // kept. That last input is split before "b" because b is a hex digit and would otherwise extend
  // the \xa0 escape.
  Case cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x1b[0m"), "\"\\x1b[0m\""},
      {std::string("\x7f"), "\"\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {std::string("\xff"), "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"a\xc2\xa0" "b\xe3\x80\x80", "\"a\\u00a0b\\u3000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(Sprintf("invalid port number %q: %s", "abc", "expected integer"),
            "invalid port number \"abc\": expected integer");
}

}  // namespace
}  // namespace dm
