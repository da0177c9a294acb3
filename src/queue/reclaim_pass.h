// One lease-reclamation pass over the "ml:task:*" records: every running
// task whose worker lease ran out is retried or dead-lettered, each
// decision written with a compare-and-set script (task_writes.h), so a
// record that changed after it was read (a worker renewed the lease,
// another reclaimer got there first) is skipped until the next pass. A
// task whose dead-letter record already exists for the same retry count is
// not dead-lettered again. Metrics move only for decisions that were
// applied.
//
// The pass walks the keyspace with SCAN ... COUNT. Pipelined (the default,
// reclaim_pipeline.h), the next pages' SCAN and reads go out before the
// current page is decided, so the server's work and the client's overlap. The baseline takes one round trip per page: each
// carries the decisions taken on the previous page, the MGET of this page's
// records (and of the dead-letter records the previous page's dead-letter
// decisions need), and the SCAN of the next page. Both take the same
// decisions and send the same compare-and-set writes. Safe to run beside
// other passes, in this process or in others, and beside the workers
// writing the records; it runs in the caller's thread.
#pragma once

#include <cstdint>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"

namespace dm {

class RedisClient;

struct ReclaimStats {
  Duration duration{0};       // wall time of the pass
  int64_t keys = 0;           // task keys the SCAN returned (a key returned twice counts twice)
  int64_t expired = 0;        // records read holding a running task whose lease ran out
  int64_t applied = 0;        // decisions written: retries and dead letters
  int64_t requeued = 0;       // of those, retries (the task is queued again)
  int64_t dead_lettered = 0;  // and dead letters
  // Decisions not written: the record, or its dead-letter record, changed
  // after it was read, or the write failed. The next pass looks again.
  int64_t skipped = 0;
  // Expired leases of tasks already dead-lettered at the same retry count.
  int64_t dead_lettered_before = 0;
  // The pass's error: a SCAN page that failed (which ends the pass), else
  // the first page of records that could not be read.
  Status status;
};

struct ReclaimPassOptions {
  // The keys per MGET, and the SCAN COUNT hint of the baseline (the
  // pipelined walk SCANs up to ten pages at a time). Larger pages (1000, 5000)
  // measured no faster over a million records one round trip per page and
  // cost the server more CPU per record.
  int64_t scan_count = 100;
  // The next page's reads go out before the current page is decided
  // (reclaim_pipeline.h). False: one round trip per page, the client and
  // the server taking turns (kept as the benchmark's baseline).
  bool pipelined = true;
};

// Lease times are compared with one "now" taken after the first SCAN page;
// the decisions' own times (next retry, status stamp) are read from `clock`
// as they are taken.
ReclaimStats RunReclaimPass(RedisClient& client, const Context& ctx, const Clock& clock,
                            const ReclaimPassOptions& options);

}  // namespace dm
