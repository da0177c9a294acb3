// The size budget's gauge, skiffle_size_budget_exceeded_bytes: by how many
// bytes the ML data directory stayed above max_size_gb after the latest
// cleanup run (0 within it), in the registry of the other metrics. Safe
// from any thread.
#pragma once

#include <cstdint>

namespace dm {

// Registers the gauge (at 0) if that has not happened yet.
void RegisterBudgetMetrics();

// Sets the gauge after a cleanup run.
void RecordSizeBudgetExcess(int64_t over_bytes);

}  // namespace dm
