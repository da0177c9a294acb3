// Holds on datasets: a job that fetched a dataset keeps it from the
// cleanup for hold_hours, until it releases it, or until its status hash
// says it has ended (one of hold_release_statuses).
#include <algorithm>

#include "common/name_rule.h"
#include "common/printf.h"
#include "core/data_manager.h"
#include "core/dataset_name.h"

namespace dm {

namespace {

// Configurations built without loading carry zero values: the defaults.
int64_t HoldHoursOf(const DataConfig& c) { return c.HoldHours > 0 ? c.HoldHours : 24; }

const std::vector<std::string>& ReleaseStatusesOf(const DataConfig& c) {
  return c.HoldReleaseStatuses.empty() ? DefaultHoldReleaseStatuses() : c.HoldReleaseStatuses;
}

}  // namespace

Status DataManager::HoldDataset(std::string_view job_name, std::string_view dataset_name) {
  if (store_ == nullptr) return OkStatus();
  const Time now = clock_->Now();
  // A century bounds the hold, as it bounds the cleanup's period.
  constexpr int64_t kMaxHours = int64_t{100} * 366 * 24;
  const Time expiry = now + std::chrono::hours(std::min(HoldHoursOf(*LiveConfig()), kMaxHours));
  return store_->AddHolder(ctx_, dataset_name, job_name, expiry, now);
}

Result<bool> DataManager::ReleaseDataset(std::string_view job_name, std::string_view dataset_name) {
  if (Status st = ValidateDatasetName(dataset_name); !st.ok()) {
    return Errorf("invalid dataset name: %w", st.error());
  }
  if (store_ == nullptr) return false;
  return store_->RemoveHolder(ctx_, dataset_name, job_name);
}

std::vector<DatasetHolder> DataManager::LiveHolds(std::vector<DatasetHolder> holders) const {
  const std::shared_ptr<const DataConfig> live = LiveConfig();
  const std::vector<std::string>& ended = ReleaseStatusesOf(*live);
  std::erase_if(holders, [&](const DatasetHolder& h) {
    return !h.job_status.empty() &&
           std::find(ended.begin(), ended.end(), h.job_status) != ended.end();
  });
  return holders;
}

}  // namespace dm
