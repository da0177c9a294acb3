#include "common/shell_quote.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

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
    std::string cmd = "printf %s " + shellQuote(text);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace dm
