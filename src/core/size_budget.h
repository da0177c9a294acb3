// The size budget (max_size_gb in bytes) and what stays above it when the
// datasets that jobs hold, with the ones no cleanup may judge or move,
// already exceed it. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/data_manager.h"

namespace dm {

// gb * 2^30, INT64_MAX when that does not fit.
int64_t SizeBudgetBytes(int64_t gb);

// The datasets in use that keep a data directory above its budget.
struct HeldExcess {
  int64_t over_bytes = 0;             // above the budget once all else is archived
  std::vector<std::string> datasets;  // the held ones, in listing order
  std::vector<std::string> jobs;      // their jobs, each once, in order met
};

// For a listing: when the entries no cleanup can archive (held, unjudged,
// or failing the name rule) exceed `budget` and held ones are among them,
// by how much and which; nullopt otherwise.
std::optional<HeldExcess> HeldOverBudget(const std::vector<DatasetEntry>& entries,
                                         int64_t budget);

}  // namespace dm
