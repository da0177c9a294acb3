#include "queue/reclaim_pipeline.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "queue/reclaim_decisions.h"
#include "queue/task_writes.h"
#include "redis/redis_script.h"
#include "redis/redis_stream.h"

namespace dm {

namespace {

constexpr std::string_view kMatch = "ml:task:*";
// Round trips of reads outstanding on the reading connection: one for the
// server to work on while the client decides another, and more to cover
// the time the client takes to answer and the pages that cost it more
// (measured: 2 left the server idle a tenth of the pass, 4 gained nothing
// over 3).
constexpr size_t kFlightsAhead = 3;
// The SCAN walk covers this many pages per step. Each SCAN waits in the
// server behind the reads queued before it, so a walk one page of
// `scan_count` at a time would hold the pass to one page per read.
constexpr int64_t kPagesPerScan = 10;
// ... up to this COUNT, so that one SCAN stays as short as a page's would
// be (a larger page SCANs with its own COUNT).
constexpr int64_t kLongestScanCount = 1000;

bool IsNoScript(const RedisReply& r) { return r.is_error() && r.str.rfind("NOSCRIPT", 0) == 0; }

// What one round trip on the reading connection carries, in the order its
// replies come.
struct Flight {
  bool load_scripts = false;                    // SCRIPT LOAD of both scripts
  std::vector<std::string> page;                // MGET of these task keys
  std::vector<DeadLetterCandidate> candidates;  // MGET of their dead-letter keys
  std::vector<ReclaimWrite> writes;

  bool empty() const { return page.empty() && candidates.empty() && writes.empty(); }
};

class PipelinedPass {
 public:
  PipelinedPass(RedisClient& client, const Context& ctx, const Clock& clock, int64_t scan_count)
      : client_(client),
        ctx_(ctx),
        clock_(clock),
        page_size_(static_cast<size_t>(scan_count)),
        count_(std::to_string(std::max(scan_count, std::min(scan_count * kPagesPerScan,
                                                            kLongestScanCount)))) {}

  ReclaimStats Run() {
    Result<std::unique_ptr<RedisStream>> scan = RedisStream::Open(client_, ctx_);
    if (!scan.ok()) return Finish(scan.error());
    scan_ = std::move(*scan);
    Result<std::unique_ptr<RedisStream>> reads = RedisStream::Open(client_, ctx_);
    if (!reads.ok()) return Finish(reads.error());
    reads_ = std::move(*reads);
    if (!SendScan(0)) return Finish(OkStatus());
    for (;;) {
      // Keep the server busy: flights out while there are pages to read.
      while (flights_.size() < kFlightsAhead) {
        // A SCAN reply may hold no task key: the walk goes on to the next.
        while (pages_.empty() && NextPage()) {
        }
        if (pages_.empty()) break;
        if (!SendFlight(std::move(pages_.front()))) return Finish(OkStatus());
        pages_.pop_front();
      }
      if (!failure_.ok()) return Finish(OkStatus());
      if (flights_.empty()) {
        // No page left: what was decided goes out, until nothing is.
        if ((decisions_ && !decisions_->Idle()) || !resend_.empty()) {
          if (!SendFlight({})) return Finish(OkStatus());
          continue;
        }
        return Finish(OkStatus());
      }
      Flight f = std::move(flights_.front());
      flights_.pop_front();
      if (!Land(f)) return Finish(OkStatus());
    }
  }

 private:
  bool SendScan(uint64_t cursor) {
    Status st = scan_->Send(
        {{"SCAN", std::to_string(cursor), "MATCH", std::string(kMatch), "COUNT", count_}});
    if (!st.ok()) {
      Fail(st);
      return false;
    }
    scanning_ = true;
    return true;
  }

  // Reads the SCAN reply outstanding, if any, and sends the next SCAN at
  // once; its keys join the pages to read. False once the walk is over
  // (done, failed, or the network failed).
  bool NextPage() {
    if (!scanning_) return false;
    scanning_ = false;
    Result<RedisReply> r = scan_->Receive();
    if (!r.ok()) {
      Fail(r.error());
      return false;
    }
    Result<ScanPage> page = ParseScanReply(*r);
    if (!page.ok()) {
      // The walk ends here; what was read and decided still goes on.
      if (out_.status.ok()) out_.status = page.error();
      return false;
    }
    if (!decisions_) decisions_.emplace(clock_, clock_.Now());
    out_.keys += static_cast<int64_t>(page->keys.size());
    if (page->cursor != 0 && !SendScan(page->cursor)) return false;
    for (size_t at = 0; at < page->keys.size(); at += page_size_) {
      const size_t end = std::min(page->keys.size(), at + page_size_);
      pages_.emplace_back(std::make_move_iterator(page->keys.begin() + static_cast<std::ptrdiff_t>(at)),
                          std::make_move_iterator(page->keys.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return true;
  }

  // Sends a round trip: the MGET of `page`, and what the decisions have
  // ready. False on a network failure.
  bool SendFlight(std::vector<std::string> page) {
    Flight f;
    f.page = std::move(page);
    if (decisions_) {
      f.candidates = decisions_->TakeCandidates();
      f.writes = decisions_->TakeWrites();
    }
    if (!resend_.empty()) {
      f.load_scripts = true;
      for (ReclaimWrite& w : resend_) f.writes.push_back(std::move(w));
      resend_.clear();
    }
    if (f.empty()) return true;
    std::vector<RedisArgs> commands;
    commands.reserve(f.writes.size() + 4);
    if (f.load_scripts) {
      for (const RedisScript* s : {&RequeueScript(), &DeadLetterScript()}) {
        commands.push_back({"SCRIPT", "LOAD", s->source()});
      }
    }
    if (!f.page.empty()) {
      RedisArgs mget;
      mget.reserve(f.page.size() + 1);
      mget.push_back("MGET");
      mget.insert(mget.end(), f.page.begin(), f.page.end());
      commands.push_back(std::move(mget));
    }
    if (!f.candidates.empty()) commands.push_back(ReclaimDecisions::DeadLetterReads(f.candidates));
    // A write's command is kept for a resend after NOSCRIPT.
    for (const ReclaimWrite& w : f.writes) commands.push_back(w.command);
    Status st = reads_->Send(commands);
    if (!st.ok()) {
      Fail(st);
      Abandon(f);
      return false;
    }
    flights_.push_back(std::move(f));
    return true;
  }

  // Reads the replies of `f` and decides. False on a network failure.
  bool Land(Flight& f) {
    if (f.load_scripts) {
      for (int i = 0; i < 2; ++i) {
        if (!Receive()) return Abandon(f);
      }
    }
    if (!f.page.empty()) {
      std::optional<RedisReply> r = Receive();
      if (!r) return Abandon(f);
      decisions_->ReadPage(f.page, &*r, OkStatus());
    }
    if (!f.candidates.empty()) {
      std::optional<RedisReply> r = Receive();
      if (!r) return Abandon(f);
      decisions_->ReadDeadLetters(std::move(f.candidates), &*r, OkStatus());
      f.candidates.clear();
    }
    for (size_t i = 0; i < f.writes.size(); ++i) {
      std::optional<RedisReply> r = Receive();
      if (!r) {
        f.writes.erase(f.writes.begin(), f.writes.begin() + static_cast<std::ptrdiff_t>(i));
        return Abandon(f);
      }
      if (IsNoScript(*r) && !f.writes[i].resent) {
        f.writes[i].resent = true;
        resend_.push_back(std::move(f.writes[i]));
        continue;
      }
      decisions_->Finish(f.writes[i], &*r);
    }
    return true;
  }

  std::optional<RedisReply> Receive() {
    Result<RedisReply> r = reads_->Receive();
    if (!r.ok()) {
      Fail(r.error());
      return std::nullopt;
    }
    return std::move(*r);
  }

  void Fail(const Status& st) {
    if (failure_.ok()) failure_ = st;
  }

  // What `f` was to decide stays undecided; its writes' outcomes are
  // unknown (each is in the data whole or not at all).
  bool Abandon(Flight& f) {
    if (decisions_) decisions_->Skip(f.writes.size() + f.candidates.size());
    f.writes.clear();
    f.candidates.clear();
    return false;
  }

  ReclaimStats Finish(const Status& opening) {
    // A SCAN that failed, then the connection, then the first page not read.
    if (out_.status.ok()) out_.status = opening;
    if (out_.status.ok()) out_.status = failure_;
    if (decisions_) {
      for (Flight& f : flights_) Abandon(f);
      decisions_->Skip(resend_.size());
      decisions_->Skip(decisions_->TakeWrites().size() + decisions_->TakeCandidates().size());
      MergeReclaimStats(out_, decisions_->stats());
    }
    flights_.clear();
    resend_.clear();
    reads_.reset();
    scan_.reset();
    return out_;
  }

  RedisClient& client_;
  const Context& ctx_;
  const Clock& clock_;
  const size_t page_size_;    // keys per MGET
  const std::string count_;   // the SCAN COUNT
  std::unique_ptr<RedisStream> scan_;   // the SCAN walk, one page ahead
  std::unique_ptr<RedisStream> reads_;  // the reads and writes
  bool scanning_ = false;               // a SCAN awaits its reply
  std::deque<std::vector<std::string>> pages_;
  std::deque<Flight> flights_;
  std::optional<ReclaimDecisions> decisions_;
  std::vector<ReclaimWrite> resend_;
  Status failure_;
  ReclaimStats out_;
};

}  // namespace

ReclaimStats RunPipelinedReclaimPass(RedisClient& client, const Context& ctx, const Clock& clock,
                                     int64_t scan_count) {
  ReclaimStats out = PipelinedPass(client, ctx, clock, scan_count).Run();
  // A pass cut off by the network walks again from the start, as the
  // client retries a call (what was written meanwhile is read back and not
  // decided twice); the figures add up over the attempts.
  auto cut_off = [&](const ReclaimStats& s) {
    return !s.status.ok() && !ctx.Done() &&
           (s.status.error().kind() == ErrorKind::kIO ||
            s.status.error().kind() == ErrorKind::kTimeout);
  };
  for (int attempt = 1; attempt <= client.options().max_retries && cut_off(out); ++attempt) {
    if (ctx.WaitFor(std::chrono::milliseconds(std::min(512, 8 << (attempt - 1))))) break;
    ReclaimStats again = PipelinedPass(client, ctx, clock, scan_count).Run();
    const Status last = again.status;
    again.status = OkStatus();
    out.status = OkStatus();
    again.keys += out.keys;
    MergeReclaimStats(again, out);
    again.status = last;
    out = std::move(again);
  }
  return out;
}

}  // namespace dm
