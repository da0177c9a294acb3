// The lease-reclamation pass with the server's work and the client's
// overlapping, on two connections of the pool (redis/redis_stream.h). One
// walks the keys: SCAN with ten times the page's COUNT (at most 1000, or
// the page's own when larger), the next SCAN sent
// as soon as a reply is in, so the walk stays a step ahead. The other reads
// and writes: up to three round trips outstanding, each the MGET of one
// page of `scan_count` keys, the MGET of the dead-letter records the
// dead-letter decisions need, and the compare-and-set writes decided so
// far; the client decides a page while the server works on the next ones.
//
// The writes are those of the one-round-trip-per-page pass, sent a few
// round trips after the read they were decided on (a record changed
// meanwhile is refused, as ever). A write answered NOSCRIPT goes once more,
// after SCRIPT LOAD, in a later round trip. A network failure ends the walk
// (writes whose reply never came count as skipped; each is in the data
// whole or not at all), and the pass walks again from the start, up to the
// client's max_retries times (a decision written meanwhile is read back,
// never taken twice). A SCAN error ends the pass; a page whose MGET fails
// is left to the next pass and the walk goes on. Runs in the caller's
// thread.
#pragma once

#include <cstdint>

#include "common/context.h"
#include "common/time.h"
#include "queue/reclaim_pass.h"

namespace dm {

class RedisClient;

ReclaimStats RunPipelinedReclaimPass(RedisClient& client, const Context& ctx, const Clock& clock,
                                     int64_t scan_count);

}  // namespace dm
