// For the page tests: checks that `html` is one well-nested document made
// only of the elements the pages use, with no event-handler attribute and
// no script but the page's own, which is what a name that broke out of its
// text would spoil. Returns the first problem, or "".
#pragma once

#include <string>

namespace dm {

std::string MarkupProblem(const std::string& html);

}  // namespace dm
