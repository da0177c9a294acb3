// The host id names this ML server among the hosts that share one Redis:
// holds are kept per host under it. It is the host_id key, else ml_host,
// else (local mode) this machine's host name. LoadDataConfig resolves it
// once into DataConfig::HostID; HostIDOf gives the same answer for a
// configuration built without loading. Pure apart from gethostname.
#pragma once

#include <string>

#include "config/data_config.h"

namespace dm {

// host_id, else ml_host, else the local host name ("localhost" when the
// system gives none).
std::string HostIDOf(const DataConfig& config);

}  // namespace dm
