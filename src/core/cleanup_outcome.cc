// What the manager remembers of its cleanup runs: the ends of the latest
// ones (for the daemon's health check and status page) and the run
// counters.
#include "core/data_manager.h"
#include "queue/program_metrics.h"

namespace dm {

std::optional<CleanupOutcome> DataManager::LastCleanup() const {
  std::lock_guard<std::mutex> lock(outcome_mu_);
  if (recent_cleanups_.empty()) return std::nullopt;
  return recent_cleanups_.front();
}

std::vector<CleanupOutcome> DataManager::RecentCleanups() const {
  std::lock_guard<std::mutex> lock(outcome_mu_);
  return recent_cleanups_;
}

void DataManager::NoteCleanup(const Status& status, int64_t archived) {
  RecordCleanupRun(status.ok(), archived);
  std::lock_guard<std::mutex> lock(outcome_mu_);
  recent_cleanups_.insert(recent_cleanups_.begin(),
                          CleanupOutcome{clock_->Now(), status, archived});
  if (recent_cleanups_.size() > kRecentCleanups) recent_cleanups_.resize(kRecentCleanups);
}

}  // namespace dm
