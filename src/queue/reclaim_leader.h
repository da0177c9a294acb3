// ReclaimLeader elects one lease reclaimer among the processes that share
// a Redis, so that one reclamation pass runs per period however many
// daemons there are. Each process beats every quarter period: one script,
// run atomically on Redis's clock, takes the lease "ml:reclaim:leader"
// (SET NX PX, half a period) or renews it when it holds it, and claims the
// period's pass for the holder once the last claimed pass
// ("ml:reclaim:last_pass", ms) lies a period back (less half a beat). A
// holder renews during its pass too. A leader that dies or is cut off stops
// renewing; its lease runs out within half a period and the next beat of
// another process takes over, its pass following when the period is due.
// The pass's compare-and-set writes keep two reclaimers safe should the
// lease ever be lost. Each pass leaves a record in "ml:reclaim:passes"
// (a list of JSON, newest first, the last 100).
//
// One object per reclaiming thread; Renew may be called from a second
// thread while a pass runs.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "queue/reclaim_pass.h"

namespace dm {

class RedisClient;

struct LeaderBeat {
  bool leads = false;     // holds the lease after this beat
  bool pass_due = false;  // and the period's pass is this process's to run
  int64_t now_ms = 0;     // Redis's clock at the beat
};

class ReclaimLeader {
 public:
  ReclaimLeader(RedisClient& client, std::string token, Duration period);

  Duration beat() const { return period_ / 4; }
  const std::string& token() const { return token_; }

  // Takes or renews the lease and, when leading, claims the pass if due.
  Result<LeaderBeat> Beat(const Context& ctx);
  // Renews a held lease only (during a pass).
  Result<LeaderBeat> Renew(const Context& ctx);
  // Records a pass claimed at `started_ms`: {"holder","started_ms",
  // "duration_seconds","keys","applied"}.
  Status NotePass(const Context& ctx, int64_t started_ms, const ReclaimStats& stats);

 private:
  Result<LeaderBeat> Step(const Context& ctx, const char* mode);

  RedisClient& client_;
  std::string token_;
  Duration period_;
};

// A token naming this process: "<host name>:<pid>:<random>".
std::string NewReclaimerToken();

}  // namespace dm
