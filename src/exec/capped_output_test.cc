/*
 * Compares the collected text with the exact expected string, first for small caps in a table,
 * then for a long stream of short lines.
 */
#include "exec/capped_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dm {
namespace {

std::string Feed(size_t cap, const std::vector<std::string>& chunks) {
  CappedOutput out(cap);
  for (const auto& c : chunks) out.Append(c);
  return out.Take();
}

TEST(CappedOutputTest, KeepsWholeTextUpToTheCapAndHeadAndTailPastIt) {
  struct Case {
    const char* name;
    size_t cap;
    std::vector<std::string> chunks;
    std::string want;
  };
  // The same nine letters come in single bytes and in one piece and must give the same text: 9 - 2
  // - 2 = 5 omitted. An odd cap of 5 gives the spare byte to the tail: "ab" and "hij".
  const Case cases[] = {
      {"empty", 10, {}, ""},
      {"under the cap", 10, {"abc", "def"}, "abcdef"},
      {"exactly the cap", 10, {"0123456789"}, "0123456789"},
      {"one byte over", 10, {"0123456789X"}, "01234" + OmittedOutputMarker(1) + "6789X"},
      {"many small chunks",
       4,
       {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
       "ab" + OmittedOutputMarker(5) + "hi"},
      {"one large chunk", 4, {"abcdefghi"}, "ab" + OmittedOutputMarker(5) + "hi"},
      {"odd cap", 5, {"abcdefghij"}, "ab" + OmittedOutputMarker(5) + "hij"},
      {"zero cap", 0, {"abc"}, OmittedOutputMarker(3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Feed(c.cap, c.chunks), c.want) << c.name;
  }
}

TEST(CappedOutputTest, StreamingFarPastTheCapKeepsTheLastBytes) {
  CappedOutput out(1000);
  std::string all;
  for (int i = 0; i < 20000; ++i) {
    // A line has at most 11 bytes, so the 500-byte tail grows by appending and trimming, not by
    // being replaced whole.
    std::string line = "line " + std::to_string(i) + "\n";
    all += line;
    out.Append(line);
  }
  // Read before Take, which sets the total to zero.
  EXPECT_EQ(out.total(), all.size());
  std::string got = out.Take();
  EXPECT_EQ(got, all.substr(0, 500) + OmittedOutputMarker(all.size() - 1000) +
                     all.substr(all.size() - 500));
}

}  // namespace
}  // namespace dm
