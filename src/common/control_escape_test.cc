/*
 * Runs EscapeControl over a table of inputs and compares each result with the exact text wanted.
 */
#include "common/control_escape.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(EscapeControl, ControlsBecomeEscapesAndTheRestStays) {
  struct Case {
    std::string in, want;
  };
  // The nul case gives its length, 5, because a string built from the literal alone would stop at
  // the zero byte.
  const Case cases[] = {
      {"job-1", "job-1"},
      {"a\nTotal: 9.99 GB", "a\\nTotal: 9.99 GB"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2Jwipe\x7f", "\\x1b[2Jwipe\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},              // C1 NEL
      {"caf\xc3\xa9 \xc2\xa0ok", "caf\xc3\xa9 \xc2\xa0ok"},  // é and NBSP stay
      {"bad\xff\xc2", "bad\xff\xc2"},                        // invalid bytes stay
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControl(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace dm
