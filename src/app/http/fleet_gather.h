// Gathers the fleet page's view from the shared Redis: the host registry's
// cards and which hosts hold which datasets (fleet_holdings.h). Only
// reads; runs on the caller's thread, any number at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/http/fleet_page_view.h"
#include "common/result.h"
#include "common/time.h"
#include "core/data_manager.h"
#include "storage/fleet_holdings.h"
#include "storage/host_registry.h"

namespace dm {

// A card older than two report periods missed a report: its figures are
// old, and the host may be gone (the card expires after three).
inline constexpr int64_t kStaleCardSeconds =
    2 * std::chrono::duration_cast<std::chrono::seconds>(kHostReportPeriod).count();

// Datasets the page lists (the first by name).
inline constexpr size_t kFleetPageDatasets = 500;

// The view of what was read, at `now`. Pure. With either read failed the
// view carries its error (and whatever the other read found).
FleetPageView BuildFleetView(std::string host, Time now,
                             const Result<std::vector<HostRecord>>& hosts,
                             const Result<FleetHoldings>& holdings);

// Reads the registry through the manager's Redis client; without Redis the
// view's error says so.
FleetPageView GatherFleet(DataManager& manager);

}  // namespace dm
