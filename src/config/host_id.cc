/*
 * Takes the first non-empty answer, asking the system only when the configuration names no host.
 */
#include "config/host_id.h"

#include <unistd.h>

#include <array>
#include <climits>

namespace dm {

std::string HostIDOf(const DataConfig& config) {
  if (!config.HostID.empty()) return config.HostID;
  if (!config.MLHost.empty()) return config.MLHost;
  // Zero-filled with the last byte held back, so even a cut-off name ends in a NUL.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return std::string(name.data());
}

}  // namespace dm
