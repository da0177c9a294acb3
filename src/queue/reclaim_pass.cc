#include "queue/reclaim_pass.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "queue/lease_peek.h"
#include "queue/queue_metrics.h"
#include "queue/task.h"
#include "queue/task_decision.h"
#include "queue/task_writes.h"
#include "redis/redis_client.h"
#include "redis/redis_script.h"

namespace dm {

namespace {

constexpr std::string_view kMatch = "ml:task:*";

using Page = std::vector<std::string>;

// A decision ready to be written.
struct Write {
  TaskDecision decision;
  std::string job_name;
  RedisArgs command;  // moved into the pipeline when sent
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

bool SameAttempt(const std::optional<std::string>& dead_letter, const Task& task) {
  if (!dead_letter) return false;
  Result<Task> before = DecodeTask(*dead_letter);
  return before.ok() && before->id == task.id && before->retry_count == task.retry_count;
}

class Reader {
 public:
  Reader(RedisClient& client, const Context& ctx, const Clock& clock, Time now)
      : client_(client), ctx_(ctx), clock_(clock), now_(now) {}

  // Sends what is still to be sent (the decisions of the last pages).
  void Drain() {
    while (!Idle()) RoundTrip(Page{});
  }

  bool Idle() const { return writes_.empty() && candidates_.empty(); }

  const ReclaimStats& stats() const { return stats_; }

  // One pipeline: the decisions taken so far, the dead-letter records of
  // the waiting candidates, the records of `page`, and `extra` (the next
  // SCAN), whose reply is returned; `failure` says why it is missing.
  std::optional<RedisReply> RoundTrip(Page page, const RedisArgs* extra = nullptr,
                                      Status* failure = nullptr) {
    std::vector<RedisArgs> commands;
    commands.reserve(writes_.size() + 2);
    for (Write& w : writes_) commands.push_back(std::move(w.command));
    const size_t dlq_at = commands.size();
    if (!candidates_.empty()) {
      RedisArgs mget = {"MGET"};
      for (const DeadLetterCandidate& c : candidates_) mget.push_back(DeadLetterKey(c.task.id));
      commands.push_back(std::move(mget));
    }
    const size_t page_at = commands.size();
    if (!page.empty()) {
      RedisArgs mget;
      mget.reserve(page.size() + 1);
      mget.push_back("MGET");
      mget.insert(mget.end(), page.begin(), page.end());
      commands.push_back(std::move(mget));
    }

    const size_t extra_at = commands.size();
    if (extra != nullptr) commands.push_back(*extra);

    PipelineResult p =
        PipelineWithScripts(client_, ctx_, commands, {&RequeueScript(), &DeadLetterScript()});
    auto reply = [&](size_t i) -> const RedisReply* {
      return i < p.replies.size() ? &p.replies[i] : nullptr;
    };

    for (size_t i = 0; i < writes_.size(); ++i) Finish(writes_[i], reply(i));
    writes_.clear();

    std::vector<DeadLetterCandidate> waiting = std::move(candidates_);
    candidates_.clear();
    if (!waiting.empty()) {
      const RedisReply* r = reply(dlq_at);
      if (r != nullptr && r->kind == RedisReply::Kind::kArray &&
          r->elements.size() == waiting.size()) {
        for (size_t i = 0; i < waiting.size(); ++i) {
          std::optional<std::string> before;
          if (r->elements[i].kind == RedisReply::Kind::kString) before = r->elements[i].str;
          Consider(std::move(waiting[i]), before);
        }
      } else {
        stats_.skipped += static_cast<int64_t>(waiting.size());
        NoteReadError(p);
      }
    }

    if (!page.empty()) {
      const RedisReply* r = reply(page_at);
      if (r != nullptr && r->kind == RedisReply::Kind::kArray &&
          r->elements.size() == page.size()) {
        for (size_t i = 0; i < page.size(); ++i) {
          const RedisReply& value = r->elements[i];
          if (value.kind != RedisReply::Kind::kString) continue;  // gone, or not a string
          Decide(page[i], value.str);
        }
      } else {
        NoteReadError(p);
      }
    }
    if (extra == nullptr) return std::nullopt;
    if (extra_at < p.replies.size()) return std::move(p.replies[extra_at]);
    if (failure != nullptr) {
      *failure = p.status.ok() ? Status(Error("redis: missing pipeline reply")) : p.status;
    }
    return std::nullopt;
  }

 private:
  void NoteReadError(const PipelineResult& p) {
    if (!stats_.status.ok()) return;
    stats_.status = p.status.ok() ? Status(Error("redis: unexpected reply to MGET")) : p.status;
  }

  void Decide(const std::string& key, const std::string& value) {
    if (PeekLease(value, now_) == LeasePeek::kNotExpired) return;
    Result<Task> decoded = DecodeTask(value);
    if (!decoded.ok() || !HoldsExpiredLease(*decoded, now_)) return;
    ++stats_.expired;
    Task& task = *decoded;
    const Time at = clock_.Now();
    TaskDecision d = DecideLeaseExpiry(task, at);
    if (d.kind == TaskDecision::Kind::kRetry && task.max_retries == 0) task.max_retries = 3;
    Result<std::string> json = EncodeTask(task);
    if (!json.ok()) {
      ++stats_.skipped;
      return;
    }
    if (d.kind == TaskDecision::Kind::kRetry) {
      RedisArgs cmd = RequeueIfUnchanged(key, value, task, std::move(*json), at);
      writes_.push_back(Write{std::move(d), task.job_name, std::move(cmd)});
    } else {
      candidates_.push_back(
          DeadLetterCandidate{std::move(d), std::move(task), std::move(*json), key, value});
    }
  }

  void Consider(DeadLetterCandidate c, const std::optional<std::string>& before) {
    if (SameAttempt(before, c.task)) {
      ++stats_.dead_lettered_before;
      return;
    }
    RedisArgs cmd = DeadLetterIfUnchanged(c.read_key, std::move(c.read_value), c.task,
                                          std::move(c.json), before);
    writes_.push_back(Write{std::move(c.decision), c.task.job_name, std::move(cmd)});
  }

  void Finish(const Write& w, const RedisReply* r) {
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

  RedisClient& client_;
  const Context& ctx_;
  const Clock& clock_;
  const Time now_;
  std::vector<Write> writes_;
  std::vector<DeadLetterCandidate> candidates_;
  ReclaimStats stats_;
};

void Merge(ReclaimStats& out, const ReclaimStats& s) {
  out.expired += s.expired;
  out.applied += s.applied;
  out.requeued += s.requeued;
  out.dead_lettered += s.dead_lettered;
  out.skipped += s.skipped;
  out.dead_lettered_before += s.dead_lettered_before;
  if (out.status.ok() && !s.status.ok()) out.status = s.status;
}

}  // namespace

ReclaimStats RunReclaimPass(RedisClient& client, const Context& ctx, const Clock& clock,
                            const ReclaimPassOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  ReclaimStats out;
  const int64_t scan_count = std::max<int64_t>(1, options.scan_count);
  const std::string count = std::to_string(scan_count);
  Result<ScanPage> page = client.Scan(ctx, 0, std::string(kMatch), scan_count);
  if (!page.ok()) {
    out.status = page.error();
    out.duration = std::chrono::steady_clock::now() - start;
    return out;
  }
  const Time now = clock.Now();

  // One thread, one round trip per page: the previous page's decisions,
  // this page's records and the next page's SCAN travel together.
  Reader reader(client, ctx, clock, now);
  for (;;) {
    out.keys += static_cast<int64_t>(page->keys.size());
    const uint64_t cursor = page->cursor;
    if (cursor == 0) {
      reader.RoundTrip(std::move(page->keys));
      break;
    }
    const RedisArgs next = {"SCAN", std::to_string(cursor), "MATCH", std::string(kMatch), "COUNT",
                            count};
    Status failure;
    std::optional<RedisReply> r = reader.RoundTrip(std::move(page->keys), &next, &failure);
    if (!r) {
      out.status = failure;
      break;
    }
    page = ParseScanReply(*r);
    if (!page.ok()) {
      out.status = page.error();
      break;
    }
  }
  reader.Drain();
  Merge(out, reader.stats());
  out.duration = std::chrono::steady_clock::now() - start;
  return out;
}

}  // namespace dm
