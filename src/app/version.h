// The program's name and version as --version prints them.
#pragma once

#include <string>

namespace dm {

// "data_manager <version>\n", the version being the build's project
// version (major.minor.patch).
std::string VersionLine();
// The version alone ("1.2.3").
std::string VersionNumber();

}  // namespace dm
