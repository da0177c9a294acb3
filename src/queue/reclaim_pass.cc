/*
 * Walks all task keys with SCAN and reclaims expired leases, either through the pipelined reader
 * or one round trip at a time. In the sequential way each trip carries the decisions from earlier
 * replies, the records of the current page and the SCAN for the next one. ReclaimDecisions holds
 * the state between trips, and a final drain sends what the last replies produced. Errors end up
 * in the returned stats, beside the counts reached so far.
 */
#include "queue/reclaim_pass.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "queue/reclaim_decisions.h"
#include "queue/reclaim_pipeline.h"
#include "queue/task_writes.h"
#include "redis/redis_client.h"
#include "redis/redis_script.h"

namespace dm {

namespace {

constexpr std::string_view kMatch = "ml:task:*";

using Page = std::vector<std::string>;

// One round trip per page, the client deciding while the server waits.
class SequentialReader {
 public:
  // `now` stays fixed for the whole pass, so every lease is compared with the same moment.
  SequentialReader(RedisClient& client, const Context& ctx, const Clock& clock, Time now)
      : client_(client), ctx_(ctx), decisions_(clock, now) {}

  // Sends what is still to be sent (the decisions of the last pages).
  void Drain() {
    while (!decisions_.Idle()) RoundTrip(Page{});
  }

  const ReclaimStats& stats() const { return decisions_.stats(); }

  // One pipeline: the decisions taken so far, the dead-letter records of
  // the waiting candidates, the records of `page`, and `extra` (the next
  // SCAN), whose reply is returned; `failure` says why it is missing.
  std::optional<RedisReply> RoundTrip(Page page, const RedisArgs* extra = nullptr,
                                      Status* failure = nullptr) {
    // Taking empties both queues, so whatever this trip's replies produce waits for the next trip.
    std::vector<ReclaimWrite> writes = decisions_.TakeWrites();
    std::vector<DeadLetterCandidate> candidates = decisions_.TakeCandidates();
    std::vector<RedisArgs> commands;
    commands.reserve(writes.size() + 3);
    // Only the command is moved out; the decision and job name stay in `writes` for Finish.
    for (ReclaimWrite& w : writes) commands.push_back(std::move(w.command));
    // Positions are noted as commands are added, because replies come back in that order. With 2
    // writes, candidates, a page and a SCAN they are 2, 3 and 4; without candidates `dlq_at` and
    // `page_at` are both 2.
    const size_t dlq_at = commands.size();
    if (!candidates.empty()) commands.push_back(ReclaimDecisions::DeadLetterReads(candidates));
    const size_t page_at = commands.size();
    // MGET without keys is an error in Redis, and SCAN may return an empty page before the walk is
    // over.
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
    // A pipeline that broke off has fewer replies than commands; the missing ones become nullptr,
    // which the decisions count as skipped or note as an error.
    auto reply = [&](size_t i) -> const RedisReply* {
      return i < p.replies.size() ? &p.replies[i] : nullptr;
    };
    for (size_t i = 0; i < writes.size(); ++i) decisions_.Finish(writes[i], reply(i));
    decisions_.ReadDeadLetters(std::move(candidates), reply(dlq_at), p.status);
    if (!page.empty()) decisions_.ReadPage(page, reply(page_at), p.status);
    if (extra == nullptr) return std::nullopt;
    if (extra_at < p.replies.size()) return std::move(p.replies[extra_at]);
    if (failure != nullptr) {
      *failure = p.status.ok() ? Status(Error("redis: missing pipeline reply")) : p.status;
    }
    return std::nullopt;
  }

 private:
  RedisClient& client_;
  const Context& ctx_;
  ReclaimDecisions decisions_;
};

ReclaimStats RunSequentialPass(RedisClient& client, const Context& ctx, const Clock& clock,
                               int64_t scan_count) {
  ReclaimStats out;
  const std::string count = std::to_string(scan_count);
  Result<ScanPage> page = client.Scan(ctx, 0, std::string(kMatch), scan_count);
  if (!page.ok()) {
    out.status = page.error();
    return out;
  }
  // Read after the first SCAN has returned, so the time spent waiting for it does not make the
  // comparison time stale.
  const Time now = clock.Now();

  // One thread, one round trip per page: the previous page's decisions,
  // this page's records and the next page's SCAN travel together.
  SequentialReader reader(client, ctx, clock, now);
  for (;;) {
    // SCAN may return a key more than once, so this counts keys walked, not distinct tasks.
    out.keys += static_cast<int64_t>(page->keys.size());
    const uint64_t cursor = page->cursor;
    // Cursor 0 marks the end of the walk, so the last page travels without another SCAN.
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
  // Also runs after a failed SCAN, so decisions already taken are still sent. Two trips are
  // enough: the first sends writes and reads the dead letters, the second sends the writes those
  // reads allowed.
  reader.Drain();
  // A SCAN error set above takes precedence, as merging fills the status only while it is still
  // ok.
  MergeReclaimStats(out, reader.stats());
  return out;
}

}  // namespace

ReclaimStats RunReclaimPass(RedisClient& client, const Context& ctx, const Clock& clock,
                            const ReclaimPassOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  // Redis rejects a COUNT below 1, so zero and negative options are raised to 1.
  const int64_t scan_count = std::max<int64_t>(1, options.scan_count);
  ReclaimStats out = options.pipelined ? RunPipelinedReclaimPass(client, ctx, clock, scan_count)
                                       : RunSequentialPass(client, ctx, clock, scan_count);
  // Set here for both ways of running, so it covers the whole pass including the drain.
  out.duration = std::chrono::steady_clock::now() - start;
  return out;
}

}  // namespace dm
