// The daemon's disk gauges (queue/disk_metrics.h), kept fresh: every
// listing that the shared listing makes records them (Record), each
// cleanup run the daemon makes lists again through the shared listing,
// and a scrape that finds them older than kDiskGaugesMaxAge asks the
// shared listing first (waiting for a listing in flight rather than
// starting one of its own). The archive, which may hold far more than the
// data directory, is measured on the first record, after each cleanup run
// and otherwise at most every kArchiveRemeasure. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/result.h"
#include "core/data_manager.h"
#include "queue/disk_metrics.h"

namespace dm {

inline constexpr std::chrono::seconds kDiskGaugesMaxAge{5};
inline constexpr std::chrono::seconds kArchiveRemeasure{60};

// The figures of a listing: used bytes (datasets and partial copies),
// dataset and held counts, incoming bytes and the budget; free space and
// the archive are not the listing's and stay 0. Pure.
DiskFigures ListingFigures(const std::vector<DatasetEntry>& entries,
                           const std::vector<PartialCopy>& copies, int64_t budget_bytes);

class DiskGauges {
 public:
  explicit DiskGauges(DataManager& manager);

  // Sets the gauges from a listing just made (`copies` failed: no partial
  // copies counted), measuring the free space and, when due, the archive.
  void Record(const std::vector<DatasetEntry>& entries, const std::vector<PartialCopy>& copies);
  // The next Record measures the archive (a cleanup may have moved
  // datasets into it).
  void ArchiveChanged();
  // True before the first Record and once the last is kDiskGaugesMaxAge old.
  bool Stale() const;

 private:
  DataManager& manager_;
  // The last Record's steady-clock time in nanoseconds; -1 before it.
  std::atomic<int64_t> recorded_ns_{-1};
  std::mutex archive_mu_;  // held over a measurement of the archive
  std::optional<std::chrono::steady_clock::time_point> archive_at_;
  int64_t archive_bytes_ = 0;
};

}  // namespace dm
