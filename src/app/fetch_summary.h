// The summary that `fetch` prints on a terminal after its last dataset,
// one line per dataset in command-line order:
//   "<name>: copied 1.51 MB in 0.02 s", "<name>: already present",
//   "<name>: failed: <error>".
// Sizes in MB of 2^20 bytes, as the list table shows them.
#pragma once

#include <string>
#include <vector>

#include "app/fetched_dataset.h"

namespace dm {

std::string FormatFetchSummary(const std::vector<FetchedDataset>& datasets);

}  // namespace dm
