// The table that `list` prints on standard output: a header, one row per
// dataset ("%-30s %10.2f MB    Last access: %s") and the total in GB.
#pragma once

#include <string>
#include <vector>

#include "storage/dataset_store.h"

namespace dm {

std::string FormatDatasetTable(const std::vector<DatasetInfo>& datasets);

// YYYY-MM-DD HH:MM:SS in the zone the time carries (a time read from a
// record: the offset it was written with), or "unknown" for the zero time.
std::string FormatLastAccess(Time t);

}  // namespace dm
