// The fleet view as the fleet and locate commands print it and the HTTP
// API serves it: the hosts of the registry (host_registry.h) with how
// fresh their figures are, and the hosts that hold one dataset. Pure
// functions of their arguments, safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "core/data_manager.h"
#include "storage/host_registry.h"

namespace dm {

// One row per host, by host id, under a header:
//   HOST  DATASETS  HELD  USED GB  BUDGET GB  FREE GB  INCOMING MB  HTTP  SEEN
// SEEN is the age of the host's record at `now` ("12s ago"). No hosts:
// "No hosts reporting.".
std::string FormatFleetTable(const std::vector<HostRecord>& hosts, Time now);

// {"hosts":[{"host_id","datasets","held","used_bytes","budget_bytes",
// "free_bytes","incoming_bytes","version","http_addr","last_seen",
// "age_seconds"}...],"error"}; http_addr is null when the host serves
// none; with an error the list is empty.
std::string FleetDocument(const Result<std::vector<HostRecord>>& hosts, Time now);

// The hosts whose copy of `name` is of an older version than the one a
// fetch last read on the NAS (StaleCopies); none when that cannot be read.
std::vector<std::string> StaleHosts(DataManager& manager, const std::string& name);

// {"dataset","hosts":[...],"stale":[...],"error"}: "stale" lists the
// hosts among them whose copy is of an older version (StaleCopies).
std::string LocateDocument(const std::string& dataset,
                           const Result<std::vector<std::string>>& hosts,
                           const std::vector<std::string>& stale = {});

}  // namespace dm
