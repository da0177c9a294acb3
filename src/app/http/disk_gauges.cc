/*
 * Turns a dataset listing into disk figures and publishes them through RecordDiskFigures. Record
 * adds what a listing cannot tell, the free space and the archive's size, then stamps the time
 * that Stale compares with the age limit. The archive size is cached under archive_mu_, while the
 * stamp is atomic, so Stale takes no lock.
 */
#include "app/http/disk_gauges.h"

#include <algorithm>

#include "app/http/status_gather.h"
#include "core/size_budget.h"

namespace dm {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DiskFigures ListingFigures(const std::vector<DatasetEntry>& entries,
                           const std::vector<PartialCopy>& copies, int64_t budget_bytes) {
  DiskFigures f;
  f.used_bytes = UsedBytes(entries, copies);
  f.budget_bytes = budget_bytes;
  f.datasets = static_cast<int64_t>(entries.size());
  for (const DatasetEntry& e : entries) {
    if (!e.holders.empty()) ++f.held_datasets;
  }
  // Summed in 128 bits so that adding many 64-bit sizes cannot overflow; a negative size counts as
  // 0 and the total is capped at INT64_MAX.
  __int128 incoming = 0;
  for (const PartialCopy& c : copies) incoming += std::max<int64_t>(c.size_bytes, 0);
  f.incoming_bytes = incoming > INT64_MAX ? INT64_MAX : static_cast<int64_t>(incoming);
  return f;
}

DiskGauges::DiskGauges(DataManager& manager) : manager_(manager) {}

void DiskGauges::Record(const std::vector<DatasetEntry>& entries,
                        const std::vector<PartialCopy>& copies) {
  std::shared_ptr<const DataConfig> config = manager_.LiveConfig();
  DiskFigures f = ListingFigures(entries, copies, SizeBudgetBytes(config->MaxSizeGB));
  f.free_bytes = manager_.GetAvailableDiskSpace();
  {
    // Measured under the lock: records that come meanwhile wait for one
    // measurement rather than each making its own.
    std::lock_guard<std::mutex> lock(archive_mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!archive_at_ || now - *archive_at_ >= kArchiveRemeasure) {
      archive_bytes_ = manager_.BytesUnder(ArchiveDirOf(*config));
      // The clock is read again because the interval runs from the end of the measurement: one
      // that takes 20 s makes the next due 80 s after its start, not 60.
      archive_at_ = std::chrono::steady_clock::now();
    }
    f.archive_bytes = archive_bytes_;
  }
  RecordDiskFigures(f);
  // Stamped last, so Stale does not report fresh figures before they are recorded.
  recorded_ns_.store(NowNanos());
}

void DiskGauges::ArchiveChanged() {
  // Waits for a measurement in progress, whose result may predate the change, and then discards
  // its time.
  std::lock_guard<std::mutex> lock(archive_mu_);
  archive_at_.reset();
}

bool DiskGauges::Stale() const {
  const int64_t at = recorded_ns_.load();
  return at < 0 || NowNanos() - at >= std::chrono::nanoseconds(kDiskGaugesMaxAge).count();
}

}  // namespace dm
