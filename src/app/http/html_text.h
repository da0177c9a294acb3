// Text put into the daemon's HTML pages. Dataset and job names come from
// directory listings and shared Redis records, so they are hostile input:
// every text goes through HtmlText (element content and quoted attribute
// values alike). Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace dm {

// `text` safe inside an element or a double- or single-quoted attribute:
// & < > " ' as character references, invalid UTF-8 as U+FFFD, and every
// character that would not show (controls, line breaks, bidirectional
// overrides, zero-width characters) as a visible "\n", "\t" or "\u{202e}",
// so a name can neither break out of the markup nor pass for another one.
std::string HtmlText(std::string_view text);

}  // namespace dm
