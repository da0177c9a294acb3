// The table that `list` prints on standard output: a header, one row per
// dataset ("%-30s %10.2f MB    Last access: %s") and the total in GB.
#pragma once

#include <string>
#include <vector>

#include "core/partial_copies.h"
#include "storage/dataset_store.h"

namespace dm {

// `holders`, when given, holds the jobs that hold each dataset (by index);
// a held dataset's row ends with "    Held by: <job>, <job>".
std::string FormatDatasetTable(const std::vector<DatasetInfo>& datasets,
                               const std::vector<std::vector<std::string>>& holders = {});

// The section printed after the table when partial copies exist (empty
// otherwise): "Incoming:" and one row per copy ("%-30s %10.2f MB    Age:
// %s"), counted in no total.
std::string FormatIncomingSection(const std::vector<PartialCopy>& copies, Time now);

// "3d 4h", "5h 12m", "7m", "0m" (whole units, rounded down; a time in the
// future reads "0m").
std::string FormatAge(Duration age);

// YYYY-MM-DD HH:MM:SS in the zone the time carries (a time read from a
// record: the offset it was written with), or "unknown" for the zero time.
std::string FormatLastAccess(Time t);

}  // namespace dm
