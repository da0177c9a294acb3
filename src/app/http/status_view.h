// StatusView is everything the host's status page shows, gathered once per
// request (status_gather.h) and rendered by a pure function
// (status_page.h). Times are Unix seconds, 0 meaning "not known"; sizes
// are bytes. A plain value: no lock, no reference into the manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/usage_series.h"

namespace dm {

struct StatusHolder {
  std::string job;
  int64_t ends_at = 0;
  std::string job_status;  // the job's own status ("running", ...), when known
};

struct StatusDataset {
  std::string name;
  int64_t size_bytes = 0;
  int64_t last_access = 0;
  std::vector<StatusHolder> holders;  // live holds, soonest end first
  // What the next cleanup would do with it ("archived for age in 3 h",
  // "kept: held by job-7", "next for size", ...).
  std::string next_cleanup;
};

// The ML data directory's file system, split for the disk bar.
struct StatusDisk {
  int64_t datasets_bytes = 0;
  int64_t partial_bytes = 0;
  // Set when the archive lies on the same file system (it then takes
  // space the budget does not see).
  std::optional<int64_t> archive_bytes;
  std::optional<int64_t> free_bytes;  // unset when df failed
  int64_t budget_bytes = 0;           // max_size_gb
};

// A staging directory under .incoming: a copy running now, or one left
// behind by a fetch that ended.
struct StatusCopy {
  std::string name;
  std::string job;
  int64_t staged_bytes = 0;
  int64_t total_bytes = 0;  // the NAS size; 0 when unknown
  int64_t started_at = 0;
  bool running = false;         // its transfer record says "transferring"
  double bytes_per_second = 0;  // staged over the time since it started
};

// Where a row of the last fetches comes from.
inline constexpr char kFetchFromApi[] = "API";                   // a fetch record of this daemon
inline constexpr char kFetchFromTransfer[] = "transfer record";  // CLI runs and the rest

struct StatusFetch {
  std::string dataset;
  std::string job;
  std::string outcome;  // "copied", "failed", "running", "completed", ...
  int64_t size_bytes = 0;
  int64_t started_at = 0;
  double duration_seconds = 0;  // 0 while unknown
  std::string error;
  std::string origin = kFetchFromApi;
  std::string source;  // "nas" or the peer's host id, when the record says
};

struct StatusCleanup {
  int64_t at = 0;
  bool ok = true;
  int64_t archived = 0;
  std::string error;
};

struct StatusReclaim {
  double duration_seconds = 0;
  int64_t keys = 0;
  int64_t requeued = 0;
  int64_t dead_lettered = 0;
  int64_t skipped = 0;
  std::string error;
};

struct StatusView {
  std::string host;  // the host id
  int64_t now = 0;
  int64_t max_age_hours = 0;
  StatusDisk disk;
  std::vector<StatusDataset> datasets;  // in name order
  std::string listing_error;            // set when the listing failed
  std::vector<StatusCopy> copies;
  std::vector<StatusFetch> fetches;      // most recent first (fetch_history.h)
  std::vector<StatusCleanup> cleanups;   // most recent first
  std::optional<StatusReclaim> reclaim;  // unset before the first pass or without Redis
  std::vector<UsageSample> usage;        // oldest first
  bool fleet = false;                    // whether to link the fleet page
};

// Who is looking, for the page's header: the user and, for a browser
// session, the token its sign-out form carries.
struct PageViewer {
  std::string user;
  std::string csrf_token;  // empty: no session (a key header, or auth off)
  std::string script_nonce;
};

}  // namespace dm
