// What the manager remembers of its cleanup runs: the end of the latest
// run (for the daemon's health check) and the run counters.
#include "core/data_manager.h"
#include "queue/program_metrics.h"

namespace dm {

std::optional<CleanupOutcome> DataManager::LastCleanup() const {
  std::lock_guard<std::mutex> lock(outcome_mu_);
  return last_cleanup_;
}

void DataManager::NoteCleanup(const Status& status, int64_t archived) {
  RecordCleanupRun(status.ok(), archived);
  std::lock_guard<std::mutex> lock(outcome_mu_);
  last_cleanup_ = CleanupOutcome{clock_->Now(), status};
}

}  // namespace dm
