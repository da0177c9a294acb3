#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/shell_for_test.h"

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

// The printable test against the general categories: every category of
// letters, marks, numbers, punctuation and symbols is printable (in the
// big ranges UnicodeData.txt gives as first and last lines too); of the
// separators only the ASCII blank; no control, format, surrogate,
// private-use or unassigned code point.
TEST(IsPrintableRuneTest, FollowsTheGeneralCategories) {
  struct Case {
    const char* category;
    int32_t cp;
    bool printable;
  };
  const Case cases[] = {
      {"Lu", 'A', true},
      {"Ll", 0x00E9, true},
      {"Lt", 0x01C5, true},
      {"Lm", 0x02B0, true},
      {"Lo", 0x05D0, true},
      {"Lo in a range", 0x4E00, true},
      {"Lo in a range", 0x9FA5, true},
      {"Lo Hangul", 0xAC01, true},
      {"Lo plane 2", 0x20001, true},
      {"Mn", 0x0301, true},
      {"Mc", 0x0903, true},
      {"Me", 0x20DD, true},
      {"Nd", '7', true},
      {"Nl", 0x2160, true},
      {"No", 0x00B2, true},
      {"Pc", '_', true},
      {"Pd", 0x2014, true},
      {"Ps", '(', true},
      {"Pe", ']', true},
      {"Pi", 0x00AB, true},
      {"Pf", 0x00BB, true},
      {"Po", '!', true},
      {"Sm", 0x2211, true},
      {"Sc", 0x20AC, true},
      {"Sk", '^', true},
      {"So", 0x1F600, true},
      {"Zs blank", ' ', true},
      {"Zs", 0x00A0, false},
      {"Zs", 0x2003, false},
      {"Zs", 0x3000, false},
      {"Zl", 0x2028, false},
      {"Zp", 0x2029, false},
      {"Cc", 0x0000, false},
      {"Cc", '\n', false},
      {"Cc", 0x007F, false},
      {"Cc", 0x0085, false},
      {"Cf", 0x00AD, false},
      {"Cf", 0x0600, false},
      {"Cf", 0x200B, false},
      {"Cf", 0x202E, false},
      {"Cf", 0xFEFF, false},
      {"Cf", 0xE0001, false},
      {"Cs", 0xD800, false},
      {"Co", 0xE000, false},
      {"Co", 0xF0000, false},
      {"Co", 0x10FFFD, false},
      {"Cn", 0x0378, false},
      {"Cn", 0xFFFE, false},
      {"Cn", 0x10FFFF, false},
      {"not a code point", -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrintableRune(c.cp), c.printable) << c.category << " U+" << std::hex << c.cp;
  }
}

// White space is the White_Space property, all of it and nothing else.
TEST(IsSpaceRuneTest, FollowsTheWhiteSpaceProperty) {
  const std::vector<int32_t> white_space = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                            0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                            0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (int32_t cp : white_space) EXPECT_TRUE(IsSpaceRune(cp)) << std::hex << cp;
  // Near misses: the zero-width space and joiners, the Mongolian vowel
  // separator (white space no longer), the byte-order mark, controls.
  for (int32_t cp :
       {0x08, 0x0E, 0x1F, 0x7F, 0x84, 0x180E, 0x200B, 0x200D, 0x2060, 0xFEFF, 0x61, -1}) {
    EXPECT_FALSE(IsSpaceRune(cp)) << std::hex << cp;
  }
}

// The generator names the file it cannot use, and fails.
TEST(UnicodeTablesGenTest, AMissingDataFileFailsTheBuildByName) {
  const std::string cmd = std::string(DM_UNICODE_TABLES_GEN) +
                          " /nonexistent/UnicodeData.txt /nonexistent/PropList.txt "
                          "/nonexistent/out.h 2>&1";
  const ShellForTest r = RunShellForTest(cmd);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("cannot read /nonexistent/UnicodeData.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unicode-data"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace dm
