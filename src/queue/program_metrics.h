// The program's own metrics beside the twelve queue metrics, in the same
// registry: cleanup runs and archived datasets, dataset transfers by
// outcome and their bytes, and the lease reclamation's pass durations and
// keys walked. Registered (after the queue metrics) on first use; the
// record functions are safe from any thread and hold no lock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace dm {

// Registers the metrics (and the queue metrics before them) if that has
// not happened yet, so that a scrape shows them before the first event.
void RegisterProgramMetrics();

// skiffle_cleanup_runs_total{outcome="success"|"failure"} + 1, and
// skiffle_archived_datasets_total + archived.
void RecordCleanupRun(bool succeeded, int64_t archived);

// skiffle_transfers_total{outcome="completed"|"failed"} + 1; a completed
// transfer also adds its bytes to skiffle_transferred_bytes_total.
void RecordTransfer(bool completed, int64_t bytes);

// skiffle_fetches_total{outcome} + 1, outcome "copied", "present" or
// "failed": every fetch the daemon runs for its API.
void RecordFetch(std::string_view outcome);

// One observation of skiffle_reclaim_pass_duration_seconds, and
// skiffle_reclaim_keys_walked_total + keys_walked.
void RecordReclaimPass(std::chrono::nanoseconds duration, int64_t keys_walked);

}  // namespace dm
