// The authentication help: the credential options, the environment
// variables and a few security notes. Shown by --auth-help and after the
// usage text.
#pragma once

#include <string>

namespace dm {

const std::string& AuthHelpText();

// Writes AuthHelpText() to standard output.
void PrintAuthHelp();

}  // namespace dm
