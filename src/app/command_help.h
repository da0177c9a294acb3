// The help of each command word: what it does, its arguments and options,
// its exit statuses and an example, as `data_manager help <command>` and
// `data_manager <command> --help` print it. The texts are fixed at start;
// everything here may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dm {

// The help text of `word` (a word of CommandSpecs()), ending in a line
// break; nothing for an unknown word.
std::optional<std::string> CommandHelpText(std::string_view word);

}  // namespace dm
