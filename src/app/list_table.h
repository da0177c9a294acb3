// The table that `list` prints on standard output: a header, one row per
// dataset ("%-30s %10.2f MB    Last access: %s") and the total in GB as
// its last line; `list --long` adds the holds, the partial copies and the
// budget's excess. Job names (and, in the long lines, dataset names and
// errors) are shown with control characters escaped, so no name can add
// a line. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/data_manager.h"
#include "core/partial_copies.h"
#include "core/size_budget.h"
#include "storage/dataset_store.h"

namespace dm {

// Exactly the rows and the total line, nothing after the total.
std::string FormatDatasetTable(const std::vector<DatasetInfo>& datasets);

// The long form: under each row one line per live hold ("    Held by <job>
// until <end>") or the failed lookup ("    Lookup failed: <error>"); after
// the total, the incoming section and, with `excess`, the line "Size
// budget exceeded by datasets in use: <GB> GB over max_size_gb (<names>)".
std::string FormatLongListing(const std::vector<DatasetEntry>& entries,
                              const std::vector<PartialCopy>& copies, Time now,
                              const std::optional<HeldExcess>& excess);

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
