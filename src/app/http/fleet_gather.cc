/*
 * Turns the registry's host cards and the dataset holdings into the one value the fleet page
 * renders. GatherFleet does the two Redis reads and hands both results, failed or not, to
 * BuildFleetView. There the cards are taken first, because the host ids collected from them decide
 * which copies are marked as reporting.
 */
#include "app/http/fleet_gather.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "app/http/status_gather.h"
#include "queue/task_queue.h"

namespace dm {

FleetPageView BuildFleetView(std::string host, Time now,
                             const Result<std::vector<HostRecord>>& hosts,
                             const Result<FleetHoldings>& holdings) {
  FleetPageView v;
  v.host = std::move(host);
  v.now = now.UnixSeconds();
  std::set<std::string> reporting;
  if (hosts.ok()) {
    for (const HostRecord& h : *hosts) {
      // A last_seen ahead of this clock gives age 0, not a negative one.
      const int64_t age = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(now - h.last_seen).count());
      v.hosts.push_back({h, age, age > kStaleCardSeconds});
      reporting.insert(h.host_id);
    }
    std::sort(v.hosts.begin(), v.hosts.end(), [](const FleetPageHost& a, const FleetPageHost& b) {
      return a.card.host_id < b.card.host_id;
    });
  } else {
    v.error = hosts.error().message();
  }
  if (holdings.ok()) {
    v.datasets_total = holdings->total;
    for (const DatasetHolding& d : holdings->datasets) {
      FleetPageDataset row{d.name, {}};
      for (const std::string& h : d.hosts) {
        auto version = d.versions.find(h);
        // When the cards could not be read, a missing id proves nothing, so every copy counts as
        // reporting.
        row.copies.push_back({h, version == d.versions.end() ? "" : version->second,
                              StaleCopy(d, h), !hosts.ok() || reporting.count(h) != 0});
      }
      v.datasets.push_back(std::move(row));
    }
  } else if (v.error.empty()) {
    // The view has room for one error, and that of the cards wins when both reads failed.
    v.error = holdings.error().message();
  }
  return v;
}

FleetPageView GatherFleet(DataManager& manager) {
  const std::string host = StatusHost(manager.config());
  const Time now = Clock::Real().Now();
  HostRegistry* registry = manager.host_registry();
  TaskQueue* queue = manager.task_queue();
  if (registry == nullptr || queue == nullptr) {
    // Standing in for both reads, this leaves the view with an error and no rows.
    const Error none("no Redis configured");
    return BuildFleetView(host, now, none, none);
  }
  Result<std::vector<HostRecord>> hosts = registry->Hosts(manager.context());
  Result<FleetHoldings> holdings =
      ReadFleetHoldings(*queue->GetRedisClient(), manager.context(), kFleetPageDatasets);
  return BuildFleetView(host, now, hosts, holdings);
}

}  // namespace dm
