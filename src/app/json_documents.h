// The JSON documents that the commands print with --json, one per run on
// a single line with a final line break: the dataset listing, the fetch
// outcomes, the space check and the cleanup report. The field names are
// stable and documented in the README ("JSON output"); other programs
// (the daemon's HTTP API) serve the same documents. Pure functions of
// their arguments, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/fetched_dataset.h"
#include "core/cleanup_report.h"
#include "core/data_manager.h"
#include "core/partial_copies.h"
#include "storage/dataset_store.h"

namespace dm {

// {"datasets":[{"name","size_bytes","last_access","holders"}...],
// "total_bytes","incoming":[{"name","size_bytes","last_attempt"}...],
// "error"}; last_access is RFC 3339 or null for the zero time; holders
// lists the live holds ({"job","until"}), null when they could not be
// read; incoming lists the partial copies, counted in no total, null when
// they could not be read. With an error both lists are empty.
std::string ListDocument(const std::vector<DatasetEntry>& entries,
                         const Result<std::vector<PartialCopy>>& incoming);
std::string ListErrorDocument(const Error& error);

// {"job","datasets":[{"name","outcome","bytes","seconds","attempts",
// "error"}...]}; outcome is "copied", "present" or "failed".
std::string FetchDocument(const std::string& job, const std::vector<FetchedDataset>& datasets);

// "copied", "present" or "failed".
const char* OutcomeName(FetchOutcome::Kind kind);

// {"dataset","size_bytes","free_bytes","fits","cleanup_ran","error"}; a
// size or free space never learnt is null.
std::string ValidateDocument(const std::string& dataset, const SpaceCheck& check,
                             const std::optional<std::string>& error);

// {"dry_run","archived":[{"name","reason","size_bytes","last_access",
// "destination"}...],"skipped":[{"name","why","holders","error"}...],
// "failed":[{"name","reason","error"}...],"archived_count",
// "archived_bytes","total_bytes_before","total_bytes_after",
// "over_budget_bytes","error"}.
std::string CleanupDocument(const CleanupReport& report, const std::optional<std::string>& error);

}  // namespace dm
