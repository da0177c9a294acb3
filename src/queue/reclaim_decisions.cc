/*
 * Turns raw task records into writes for tasks whose lease has run out. ReadPage decides each
 * record: a retry becomes a write at once, while a dead-letter decision waits as a candidate until
 * ReadDeadLetters has seen the task's dead-letter record. The caller takes writes and candidates
 * out, sends them, and hands each reply back to Finish or ReadDeadLetters. Counts and metrics for
 * a decision move only when its reply shows that the write took effect.
 */
#include "queue/reclaim_decisions.h"

#include <utility>

#include "queue/lease_peek.h"
#include "queue/queue_metrics.h"
#include "queue/task_writes.h"

namespace dm {

namespace {

// The retry count tells attempts of one task apart: a dead letter with count 3 matches a task at
// count 3, but not the same id at count 0. A record that does not decode counts as no match.
bool SameAttempt(const std::optional<std::string>& dead_letter, const Task& task) {
  if (!dead_letter) return false;
  Result<Task> before = DecodeTask(*dead_letter);
  return before.ok() && before->id == task.id && before->retry_count == task.retry_count;
}

// The reply as the array of `n` values it should be, else nullptr.
const RedisReply* Values(const RedisReply* reply, size_t n) {
  // Values are matched to keys by position, so an array of another length is useless as a whole.
  if (reply == nullptr || reply->kind != RedisReply::Kind::kArray || reply->elements.size() != n) {
    return nullptr;
  }
  return reply;
}

// Picks the most specific cause: the server's own error, then a reply of the wrong shape, then the
// pipeline's failure, and a general message when the pipeline reported success but no reply came.
Status ReadFailure(const RedisReply* reply, const Status& failure) {
  if (reply != nullptr && reply->is_error()) return Error(reply->str);
  if (reply != nullptr) return Error("redis: unexpected reply to MGET");
  return failure.ok() ? Status(Error("redis: missing pipeline reply")) : failure;
}

}  // namespace

// Keeps the order of `candidates`, on which ReadDeadLetters relies to pair replies with them.
RedisArgs ReclaimDecisions::DeadLetterReads(const std::vector<DeadLetterCandidate>& candidates) {
  RedisArgs mget = {"MGET"};
  mget.reserve(candidates.size() + 1);
  for (const DeadLetterCandidate& c : candidates) mget.push_back(DeadLetterKey(c.task.id));
  return mget;
}

void ReclaimDecisions::NoteError(const Status& st) {
  if (stats_.status.ok() && !st.ok()) stats_.status = st;
}

void ReclaimDecisions::ReadPage(const std::vector<std::string>& keys, const RedisReply* reply,
                                const Status& failure) {
  const RedisReply* values = Values(reply, keys.size());
  if (values == nullptr) {
    NoteError(ReadFailure(reply, failure));
    return;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const RedisReply& value = values->elements[i];
    if (value.kind != RedisReply::Kind::kString) continue;  // gone, or not a string
    Decide(keys[i], value.str);
  }
}

void ReclaimDecisions::ReadDeadLetters(std::vector<DeadLetterCandidate> candidates,
                                       const RedisReply* reply, const Status& failure) {
  // Must come before `reply` is looked at: with no candidates no MGET was sent, and the caller may
  // pass the reply to a different command.
  if (candidates.empty()) return;
  const RedisReply* values = Values(reply, candidates.size());
  if (values == nullptr) {
    Skip(candidates.size());
    NoteError(ReadFailure(reply, failure));
    return;
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    std::optional<std::string> before;
    if (values->elements[i].kind == RedisReply::Kind::kString) before = values->elements[i].str;
    Consider(std::move(candidates[i]), before);
  }
}

void ReclaimDecisions::Decide(const std::string& key, const std::string& value) {
  // A look at the raw text spares unexpired tasks the full decode. Any other answer is settled by
  // HoldsExpiredLease on the decoded task.
  if (PeekLease(value, now_) == LeasePeek::kNotExpired) return;
  Result<Task> decoded = DecodeTask(value);
  if (!decoded.ok() || !HoldsExpiredLease(*decoded, now_)) return;
  ++stats_.expired;
  Task& task = *decoded;
  const Time at = clock_.Now();
  TaskDecision d = DecideLeaseExpiry(task, at);
  // A retried task with a limit of 0 gets a limit of 3. This has to precede EncodeTask, so that
  // the stored JSON carries it.
  if (d.kind == TaskDecision::Kind::kRetry && task.max_retries == 0) task.max_retries = 3;
  Result<std::string> json = EncodeTask(task);
  if (!json.ok()) {
    ++stats_.skipped;
    return;
  }
  if (d.kind == TaskDecision::Kind::kRetry) {
    // Passes the value exactly as read, because the write compares it with what is stored by then.
    RedisArgs cmd = RequeueIfUnchanged(key, value, task, std::move(*json), at);
    writes_.push_back(ReclaimWrite{std::move(d), task.job_name, std::move(cmd)});
  } else {
    candidates_.push_back(
        DeadLetterCandidate{std::move(d), std::move(task), std::move(*json), key, value});
  }
}

void ReclaimDecisions::Consider(DeadLetterCandidate c, const std::optional<std::string>& before) {
  if (SameAttempt(before, c.task)) {
    ++stats_.dead_lettered_before;
    return;
  }
  RedisArgs cmd = DeadLetterIfUnchanged(c.read_key, std::move(c.read_value), c.task,
                                        std::move(c.json), before);
  writes_.push_back(ReclaimWrite{std::move(c.decision), c.task.job_name, std::move(cmd)});
}

void ReclaimDecisions::Finish(const ReclaimWrite& w, const RedisReply* r) {
  // The two scripts answer differently: a requeue returns the new queue depth, so 0 or more means
  // applied and a negative number means not; a dead-letter write returns 1 when applied. A missing
  // reply counts as skipped.
  const bool applied =
      r != nullptr && r->kind == RedisReply::Kind::kInteger &&
      (w.decision.kind == TaskDecision::Kind::kRetry ? r->integer >= 0 : r->integer == 1);
  if (!applied) {
    ++stats_.skipped;
    return;
  }
  ++stats_.applied;
  ++(w.decision.kind == TaskDecision::Kind::kRetry ? stats_.requeued : stats_.dead_lettered);
  RecordLeaseExpiration();
  RecordDecision(w.decision, w.job_name);
  if (w.decision.kind == TaskDecision::Kind::kRetry) {
    RecordTaskQueued();
    UpdateQueueDepth(r->integer);
  }
}

void MergeReclaimStats(ReclaimStats& out, const ReclaimStats& s) {
  out.expired += s.expired;
  out.applied += s.applied;
  out.requeued += s.requeued;
  out.dead_lettered += s.dead_lettered;
  out.skipped += s.skipped;
  out.dead_lettered_before += s.dead_lettered_before;
  // Counts add up, but only the first error survives; `keys` and `duration` are left to the
  // caller.
  if (out.status.ok() && !s.status.ok()) out.status = s.status;
}

}  // namespace dm
