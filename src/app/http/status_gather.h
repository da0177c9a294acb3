// Gathers the host's StatusView from the manager: the listing with its
// holders, a quiet dry run of the cleanup (never waiting for a real run:
// while one runs, the plan says so), the partial copies and their transfer
// records, the last fetches (fetch_history.h) and cleanups, the lease
// reclamation's last
// pass and the used-bytes series. Runs on the caller's thread and only
// reads (the dry run moves nothing); any number may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/http/fetch_tracker.h"
#include "app/http/status_view.h"
#include "core/cleanup_report.h"
#include "core/data_manager.h"

namespace dm {

// The name the pages and the usage series give this host: its host id.
std::string StatusHost(const DataConfig& config);

// Bytes the data directory holds: the listed datasets and the partial
// copies (what the usage series samples).
int64_t UsedBytes(const std::vector<DatasetEntry>& entries, const std::vector<PartialCopy>& copies);

// What the next cleanup would do with each entry, from its dry-run plan
// (`plan` null: a cleanup is running now). Pure; one text per entry, in
// the entries' order.
std::vector<std::string> NextCleanupTexts(const std::vector<DatasetEntry>& entries,
                                          const CleanupReport* plan, int64_t now,
                                          int64_t max_age_hours);

// `fetches` are this daemon's latest fetch records, most recent first.
StatusView GatherStatus(DataManager& manager, std::vector<FetchRecord> fetches);

}  // namespace dm
