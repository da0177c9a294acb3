// The ML server's disk as gauges, so that a dashboard can draw it beside
// the budget: skiffle_ml_used_bytes (the datasets and the partial copies),
// skiffle_ml_free_bytes (free to the daemon's user on the data
// directory's file system), skiffle_ml_budget_bytes (max_size_gb),
// skiffle_datasets, skiffle_held_datasets (datasets with a live hold),
// skiffle_incoming_bytes (the partial copies under .incoming) and
// skiffle_archive_bytes (under archive_dir), in the registry of the other
// metrics. The figures come from whoever measured them last (the daemon's
// listings and cleanups); this file only holds them. Safe from any thread.
#pragma once

#include <cstdint>

namespace dm {

struct DiskFigures {
  int64_t used_bytes = 0;
  int64_t free_bytes = 0;
  int64_t budget_bytes = 0;
  int64_t datasets = 0;
  int64_t held_datasets = 0;
  int64_t incoming_bytes = 0;
  int64_t archive_bytes = 0;
};

// Registers the gauges (at 0) if that has not happened yet.
void RegisterDiskMetrics();

// Sets every gauge at once (a scrape between two sets may see some of the
// old figures beside the new ones; each gauge is one whole value).
void RecordDiskFigures(const DiskFigures& figures);

}  // namespace dm
