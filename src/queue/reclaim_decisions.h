// The decisions of one lease-reclamation pass, apart from how the pass
// talks to Redis: it reads pages of task records and the dead-letter
// records its dead-letter decisions need, and turns them into the
// compare-and-set writes of task_writes.h; once a write's reply is in, it
// counts the decision and moves its metrics. The two ways of running a pass
// (one round trip per page, and the pipelined stream) share it, so they
// decide alike. Used by one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "queue/reclaim_pass.h"
#include "queue/task.h"
#include "queue/task_decision.h"
#include "redis/redis_client.h"

namespace dm {

// A decision ready to be written.
struct ReclaimWrite {
  TaskDecision decision;
  std::string job_name;
  RedisArgs command;  // moved into the pipeline when sent
  bool resent = false;  // sent once more after a NOSCRIPT reply
};

// A dead-letter decision waiting for the task's dead-letter record, which
// tells whether this attempt was dead-lettered already.
struct DeadLetterCandidate {
  TaskDecision decision;
  Task task;  // as decided
  std::string json;
  std::string read_key;
  std::string read_value;
};

class ReclaimDecisions {
 public:
  // `now` is the time the leases are compared with.
  ReclaimDecisions(const Clock& clock, Time now) : clock_(clock), now_(now) {}

  // The MGET of the dead-letter keys of `candidates`.
  static RedisArgs DeadLetterReads(const std::vector<DeadLetterCandidate>& candidates);

  // The reply to the MGET of `keys` (nullptr: none came); `failure` is why
  // when the reply is missing or not the array of values it should be.
  void ReadPage(const std::vector<std::string>& keys, const RedisReply* reply,
                const Status& failure);
  // The reply to DeadLetterReads(candidates), likewise. Candidates whose
  // read failed are skipped.
  void ReadDeadLetters(std::vector<DeadLetterCandidate> candidates, const RedisReply* reply,
                       const Status& failure);
  // The reply to `w.command` (nullptr: none came, and the outcome is unknown).
  void Finish(const ReclaimWrite& w, const RedisReply* reply);
  // A decision not written (its outcome unknown, or never sent).
  void Skip(size_t n) { stats_.skipped += static_cast<int64_t>(n); }
  // A read that failed beside the pages (the pass's first error is kept).
  void NoteError(const Status& st);

  // The decisions taken since the last call, ready to be sent.
  std::vector<ReclaimWrite> TakeWrites() { return std::exchange(writes_, {}); }
  std::vector<DeadLetterCandidate> TakeCandidates() { return std::exchange(candidates_, {}); }
  bool Idle() const { return writes_.empty() && candidates_.empty(); }

  const ReclaimStats& stats() const { return stats_; }

 private:
  void Decide(const std::string& key, const std::string& value);
  void Consider(DeadLetterCandidate c, const std::optional<std::string>& before);

  const Clock& clock_;
  const Time now_;
  std::vector<ReclaimWrite> writes_;
  std::vector<DeadLetterCandidate> candidates_;
  ReclaimStats stats_;
};

// Adds the decision counts and the first error of `s` to `out`.
void MergeReclaimStats(ReclaimStats& out, const ReclaimStats& s);

}  // namespace dm
