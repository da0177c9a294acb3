/*
 * Turns the budget into bytes and, in one pass over a listing, sums what cannot be archived while
 * collecting the held datasets and their jobs.
 */
#include "core/size_budget.h"

#include <algorithm>

#include "common/name_rule.h"

namespace dm {

int64_t SizeBudgetBytes(int64_t gb) {
  constexpr int64_t kGB = int64_t{1} << 30;
  // Tested by division because the product itself could overflow; 2^33 is the first value that
  // saturates.
  if (gb > INT64_MAX / kGB) return INT64_MAX;
  return gb * kGB;
}

std::optional<HeldExcess> HeldOverBudget(const std::vector<DatasetEntry>& entries,
                                         int64_t budget) {
  HeldExcess out;
  __int128 kept = 0;  // sizes come from shared records: a wide sum
  for (const DatasetEntry& e : entries) {
    // An unjudged entry counts towards the kept bytes but is not named, even when it has holders.
    const bool held = e.judged && !e.holders.empty();
    if (!held && e.judged && ValidateJobName(e.info.name).ok()) continue;
    kept += e.info.size_bytes;
    if (!held) continue;
    out.datasets.push_back(e.info.name);
    for (const DatasetHolder& h : e.holders) {
      if (std::find(out.jobs.begin(), out.jobs.end(), h.job) == out.jobs.end()) {
        out.jobs.push_back(h.job);
      }
    }
  }
  if (out.datasets.empty() || kept <= budget) return std::nullopt;
  const __int128 over = kept - budget;
  out.over_bytes = over > INT64_MAX ? INT64_MAX : static_cast<int64_t>(over);
  return out;
}

}  // namespace dm
