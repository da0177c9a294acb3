// FleetPageView is everything the fleet page shows, gathered once per
// request (fleet_gather.h) and rendered by a pure function
// (fleet_page.h): each host's registry card with how old it is, and each
// dataset with the hosts that hold it. Host ids, addresses, versions and
// dataset names are other hosts' words, so the renderer escapes all of
// them. A plain value: no lock, no reference into the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/host_registry.h"

namespace dm {

struct FleetPageHost {
  HostRecord card;
  int64_t age_seconds = 0;  // since the host wrote its card
  bool stale = false;       // it missed its reports (kStaleCardSeconds)
};

struct FleetPageCopy {
  std::string host;
  std::string version;    // the copy's recorded version, empty when none
  bool stale = false;     // of another version than the NAS's
  bool reporting = true;  // the host has a card in the registry
};

struct FleetPageDataset {
  std::string name;
  std::vector<FleetPageCopy> copies;  // by host id
};

struct FleetPageView {
  std::string host;  // this host's id
  int64_t now = 0;
  std::vector<FleetPageHost> hosts;        // by host id
  std::vector<FleetPageDataset> datasets;  // by name
  size_t datasets_total = 0;               // more than shown when the list was cut
  std::string error;                       // the registry could not be read
};

}  // namespace dm
