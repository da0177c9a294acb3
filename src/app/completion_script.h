// The bash completion script of data_manager, made from the program's own
// tables (CommandSpecs and LeadingOptions), so that every command word and
// option the program knows is completed and nothing it does not know. The
// build writes it with dm_completion_gen; `cmake --install` installs it.
// A pure function of fixed tables: safe from any thread.
#pragma once

#include <string>

namespace dm {

// The whole script: a function _data_manager and its `complete` line.
std::string BashCompletionScript();

}  // namespace dm
