// CleanupReport is what one retention cleanup run did: the datasets it
// archived, why, their size and where they went, and the total size of
// the data directory's entries before and after. A plain value, filled by
// the run that owns it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dm {

struct CleanupReport {
  struct Archived {
    std::string name;
    std::string reason;  // "max_age" or "max_size"
    int64_t size_bytes = 0;
    std::string destination;  // the dataset's path in the archive
  };
  std::vector<Archived> archived;  // in the order archived
  // Sums of the listed entries' sizes; wide, so that sizes taken from
  // shared records cannot overflow them.
  __int128 total_bytes_before = 0;
  __int128 total_bytes_after = 0;
};

}  // namespace dm
