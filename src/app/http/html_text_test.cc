#include "app/http/html_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dm {
namespace {

TEST(HtmlText, EscapesMarkupAndShowsWhatWouldNotShow) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"imagenet-mini", "imagenet-mini"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a\" onmouseover=\"x", "a&quot; onmouseover=&quot;x"},
      {"it's & more", "it&#39;s &amp; more"},
      {"&amp;", "&amp;amp;"},
      // Line breaks and tabs as visible escapes: a name shows on one line.
      {"two\nlines\tand\rcr", "two\\nlines\\tand\\rcr"},
      // Invalid UTF-8 as U+FFFD; valid characters of any script stay.
      {"bad\xff\xfe", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      // A right-to-left override would make "evil\u202Egpj.exe" read as
      // "evilexe.jpg"; zero-width and control characters would hide.
      {"evil\xE2\x80\xAEgpj", "evil\\u{202e}gpj"},
      {"a\xE2\x80\x8B"
       "b",
       "a\\u{200b}b"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"\x1b[31m", "\\u{1b}[31m"},
  };
  for (const Case& c : cases) EXPECT_EQ(HtmlText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dm
