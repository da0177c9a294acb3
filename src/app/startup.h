// The program's entry sequence: credential options (--version answered
// at once), option checks, the API key, the usage text for an empty
// command line, the configuration path (a leading "--config <file>" pair
// is taken out of the argument list), the command word "help" answered
// with the usage text, loading and checking the configuration, then the
// command stage.
#pragma once

#include <string>
#include <vector>

#include "app/flags.h"

namespace dm {

inline constexpr char kDefaultConfigPath[] = "configs/api/dev.yaml";

// The usage text printed for an empty command line, followed there by the
// authentication help.
const std::string& UsageText();

// The configuration path: the --config value, else the default; then a
// leading "--config <file>" pair (the second and third words exactly) wins
// and is removed from `args`, the program name staying first.
std::string TakeConfigPath(const Flags& flags, std::vector<std::string>& args);

// Runs the program on `args` (the program name first) and returns its exit
// status. Start-up failures end the process at once with status 1 after a
// plain log line, running no teardown.
int RunMain(std::vector<std::string> args);

}  // namespace dm
