// Holds on datasets: a job that fetched a dataset keeps it from the
// cleanup for max_age_hours, or until it releases it.
#include <algorithm>

#include "common/name_rule.h"
#include "common/printf.h"
#include "core/data_manager.h"

namespace dm {

Status DataManager::HoldDataset(std::string_view job_name, std::string_view dataset_name) {
  if (store_ == nullptr) return OkStatus();
  const Time now = clock_->Now();
  // A century bounds the hold, as it bounds the cleanup's period.
  constexpr int64_t kMaxHours = int64_t{100} * 366 * 24;
  const Time expiry = now + std::chrono::hours(std::min(config_.MaxAgeHours, kMaxHours));
  return store_->AddHolder(ctx_, dataset_name, job_name, expiry, now);
}

Result<bool> DataManager::ReleaseDataset(std::string_view job_name, std::string_view dataset_name) {
  if (Status st = ValidateJobName(dataset_name); !st.ok()) {
    return Errorf("invalid dataset name: %w", st.error());
  }
  if (store_ == nullptr) return false;
  return store_->RemoveHolder(ctx_, dataset_name, job_name);
}

}  // namespace dm
