// The one shell-quoting rule for every value placed into a shell command
// line: '' for the empty text, otherwise the text in single quotes with each
// single quote written as '"'"'.
#pragma once

#include <string>
#include <string_view>

namespace dm {

std::string shellQuote(std::string_view text);

}  // namespace dm
