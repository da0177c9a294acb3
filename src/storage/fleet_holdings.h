// Which hosts of the fleet hold which datasets, read in one go for the
// fleet page: every dataset named by a locations set ("ml:locations:",
// host_registry.h) or a copies hash ("ml:copies:", dataset_versions.h),
// with the hosts holding it, the version each host's copy was recorded
// with, and the NAS version a fetch last read ("ml:digest:"). Two SCANs and
// one pipeline; only reads. A plain function over a borrowed client: safe
// from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace dm {

class RedisClient;

struct DatasetHolding {
  std::string name;
  std::vector<std::string> hosts;               // its locations set, by host id
  std::map<std::string, std::string> versions;  // host id -> its copy's version
  std::string nas_version;                      // empty when none is cached
};

// A host's copy is stale when both its version and the NAS version are
// known and they differ (the rule StaleCopies follows).
bool StaleCopy(const DatasetHolding& holding, const std::string& host);

struct FleetHoldings {
  std::vector<DatasetHolding> datasets;  // by name, at most the limit asked for
  size_t total = 0;                      // datasets found, shown or not
};

// The first `limit` datasets by name.
Result<FleetHoldings> ReadFleetHoldings(RedisClient& client, const Context& ctx, size_t limit);

}  // namespace dm
