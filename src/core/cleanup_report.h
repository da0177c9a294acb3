// CleanupReport is what one retention cleanup run did, or in a dry run
// would do: the datasets it archived (in the order archived), why, their
// size, last access and where they went; the ones the rules reached but
// left in place and why; the archives that failed; and the total size of
// the data directory's entries before and after. A plain value, filled by
// the run that owns it on the caller's thread and handed over whole, so it
// needs no lock. Renderers (the command's text and JSON, the HTTP API)
// read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/time.h"

namespace dm {

// Why a dataset is archived: not accessed for longer than max_age_hours,
// or least recently used while the total exceeds max_size_gb.
inline constexpr const char* kReasonMaxAge = "max_age";
inline constexpr const char* kReasonMaxSize = "max_size";

// Why a dataset was left in place.
inline constexpr const char* kSkipHeld = "held";          // a job holds it
inline constexpr const char* kSkipLocked = "locked";      // a fetch or archive has its lock
inline constexpr const char* kSkipFetched = "fetched";    // a fetch found it present during the run
inline constexpr const char* kSkipUnjudged = "unjudged";  // its lookup failed
inline constexpr const char* kSkipInvalidName = "invalid_name";  // fails the name rule

struct CleanupReport {
  struct Archived {
    std::string name;
    std::string reason;  // kReasonMaxAge or kReasonMaxSize
    int64_t size_bytes = 0;
    std::string destination;  // the dataset's path in the archive (planned in a dry run)
    Time last_access{};       // the zero time: no recorded access
  };
  struct Skipped {
    std::string name;
    std::string why;                   // one of the kSkip... texts
    std::vector<std::string> holders;  // kSkipHeld: the jobs holding it
    std::string error;                 // kSkipUnjudged: the lookup's error
  };
  struct Failed {
    std::string name;
    std::string reason;
    std::string error;
  };
  bool dry_run = false;
  int64_t dataset_count = 0;
  int64_t budget_bytes = 0;        // max_size_gb in bytes
  std::vector<Archived> archived;  // in the order archived
  // Entries that could not be candidates (unjudged, invalid name) in
  // listing order, then the held or locked ones the rules reached, in the
  // order reached.
  std::vector<Skipped> skipped;
  std::vector<Failed> failed;
  // Sums of the listed entries' sizes; wide, so that sizes taken from
  // shared records cannot overflow them.
  __int128 total_bytes_before = 0;
  __int128 total_bytes_after = 0;
  // How far total_bytes_after stays above budget_bytes; 0 within it.
  int64_t over_budget_bytes = 0;
};

}  // namespace dm
