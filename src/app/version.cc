/*
 * Both texts come from DM_VERSION, so they agree on the version.
 */
#include "app/version.h"

namespace dm {

std::string VersionLine() { return std::string("data_manager ") + DM_VERSION + "\n"; }

std::string VersionNumber() { return DM_VERSION; }

}  // namespace dm
