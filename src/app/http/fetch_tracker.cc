/*
 * Follows each fetch through its states in a memory map and copies the record to a Redis hash
 * after changes. Queued creates the record in memory only, so its caller must call Persist
 * afterwards; Running, Finished and Cancelled go through Update, which changes the record and then
 * persists it. records_ and order_ hold the same ids and change together under mu_. Persist takes
 * write_mu_ before mu_, and mu_ is never held during a Redis call. Find and LatestKept prefer
 * memory and turn to Redis for what it lacks.
 */
#include "app/http/fetch_tracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <utility>

#include "common/json_writer.h"

namespace dm {
namespace {

// Two 64-bit draws, each padded to 16 hex digits, give the 32 lowercase digits that ValidId
// requires. The lock is needed because all callers share one generator.
std::string NewId() {
  static std::mutex mu;
  static std::random_device device;
  static std::mt19937_64 gen((static_cast<uint64_t>(device()) << 32) ^ device());
  std::lock_guard<std::mutex> lock(mu);
  const uint64_t hi = gen();
  return fmt::format("{:016x}{:016x}", hi, gen());
}

std::string KeyFor(const std::string& id) { return "ml:fetch:" + id; }

std::string TimeText(const Time& t) { return IsZeroTime(t) ? "" : FormatRFC3339Nano(t); }

// Reverses TimeText: empty text is a time not reached yet. Unreadable text also becomes zero, so
// one bad field does not lose the whole record.
Time ParseTime(const std::string& text) {
  if (text.empty()) return kZeroTime;
  Result<Time> t = ParseRFC3339(text);
  return t.ok() ? *t : kZeroTime;
}

// Accepts exactly the form NewId produces, so an uppercase digit is refused. Callers check ids
// from outside with it before building a Redis key.
bool ValidId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The record in an HGETALL reply; nullopt for a missing key.
std::optional<FetchRecord> DecodeRecord(const std::string& id, const RedisReply& reply) {
  std::map<std::string, std::string> fields;
  const std::vector<RedisReply>& items = reply.elements;
  // The reply lists names and values alternately; stopping at i + 1 leaves out a last name that
  // has no value.
  for (size_t i = 0; i + 1 < items.size(); i += 2) fields[items[i].str] = items[i + 1].str;
  if (fields.empty()) return std::nullopt;
  FetchRecord r;
  r.id = id;
  // operator[] yields an empty string for a field the hash lacks, which then reads as empty text,
  // 0 or a zero time.
  r.job = fields["job"];
  r.dataset = fields["dataset"];
  r.state = fields["state"];
  r.attempts = std::atoll(fields["attempts"].c_str());
  r.bytes = std::atoll(fields["bytes"].c_str());
  r.error = fields["error"];
  r.queued_at = ParseTime(fields["queued_at"]);
  r.started_at = ParseTime(fields["started_at"]);
  r.ended_at = ParseTime(fields["ended_at"]);
  return r;
}

}  // namespace

std::string FetchIndexKey(std::string_view host_id) { return "ml:fetches:" + std::string(host_id); }

std::string FetchDocument(const FetchRecord& r) {
  JSONWriter out(kLogJSON);
  auto time = [&](const char* key, const Time& t) {
    out.Key(key);
    if (IsZeroTime(t)) {
      out.Null();
    } else {
      out.String(FormatRFC3339Nano(t));
    }
  };
  out.BeginObject().Key("id").String(r.id).Key("job").String(r.job);
  out.Key("dataset").String(r.dataset).Key("state").String(r.state);
  out.Key("attempts").Int(r.attempts).Key("bytes").Int(r.bytes);
  // An empty error is written as null, as unset times are, so the document has the same keys in
  // every state.
  out.Key("error");
  if (r.error.empty()) {
    out.Null();
  } else {
    out.String(r.error);
  }
  time("queued_at", r.queued_at);
  time("started_at", r.started_at);
  time("ended_at", r.ended_at);
  out.EndObject();
  return std::move(out).Line();
}

// The clock is held by reference and must outlive the tracker.
FetchTracker::FetchTracker(std::shared_ptr<RedisClient> redis, Context ctx, const Clock& clock,
                           std::string host_id, size_t keep)
    : redis_(std::move(redis)),
      ctx_(std::move(ctx)),
      clock_(clock),
      host_id_(std::move(host_id)),
      keep_(keep) {}

std::string FetchTracker::Queued(const std::string& job, const std::string& dataset) {
  FetchRecord r;
  r.id = NewId();
  r.job = job;
  r.dataset = dataset;
  r.queued_at = clock_.Now();
  std::lock_guard<std::mutex> lock(mu_);
  order_.push_back(r.id);
  records_[r.id] = r;
  // With keep_ at 1000, the 1001st record pushes out the oldest, whatever its state. Later updates
  // for that id find nothing and return.
  while (order_.size() > keep_) {
    records_.erase(order_.front());
    order_.pop_front();
  }
  return r.id;
}

// `change` runs with mu_ held, so it must not call a tracker method that locks mu_. An unknown id
// changes and writes nothing.
template <typename F>
void FetchTracker::Update(const std::string& id, F change) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return;
    change(it->second);
  }
  // Called after the lock is released, because Persist locks mu_ itself and may wait on the
  // network.
  Persist(id);
}

void FetchTracker::Running(const std::string& id) {
  Update(id, [&](FetchRecord& r) {
    r.state = "running";
    r.started_at = clock_.Now();
  });
}

void FetchTracker::Finished(const std::string& id, const Status& status,
                            const FetchOutcome& outcome) {
  Update(id, [&](FetchRecord& r) {
    switch (outcome.kind) {
      case FetchOutcome::Kind::kCopied:
        r.state = "copied";
        break;
      case FetchOutcome::Kind::kPresent:
        r.state = "present";
        break;
      case FetchOutcome::Kind::kFailed:
        r.state = "failed";
        break;
    }
    // An error status overrides the outcome's kind: kCopied with a failed status ends as "failed"
    // with the status's message.
    if (!status.ok()) {
      r.state = "failed";
      r.error = status.error().message();
    }
    r.attempts = outcome.attempts;
    r.bytes = outcome.bytes;
    r.ended_at = clock_.Now();
  });
}

void FetchTracker::Cancelled(const std::string& id, const std::string& why) {
  Update(id, [&](FetchRecord& r) {
    r.state = "cancelled";
    r.error = why;
    r.ended_at = clock_.Now();
  });
}

void FetchTracker::Persist(const std::string& id) {
  if (!redis_) return;
  // Held from the snapshot until Redis answers. Otherwise a thread with a "running" snapshot could
  // write after another had stored "copied", leaving the older state in Redis.
  std::lock_guard<std::mutex> write(write_mu_);
  FetchRecord r;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return;
    r = it->second;
  }
  const std::string key = KeyFor(id);
  RedisArgs hset = {"HSET",       key,
                    "id",         r.id,
                    "job",        r.job,
                    "dataset",    r.dataset,
                    "state",      r.state,
                    "attempts",   std::to_string(r.attempts),
                    "bytes",      std::to_string(r.bytes),
                    "error",      r.error,
                    "queued_at",  TimeText(r.queued_at),
                    "started_at", TimeText(r.started_at),
                    "ended_at",   TimeText(r.ended_at)};
  // Every write restarts the full expiry of 604800 seconds, so it counts from the last change
  // rather than from queueing.
  RedisArgs expire = {"EXPIRE", key, std::to_string(kFetchRecordExpiry.count())};
  std::vector<RedisArgs> commands = {hset, expire};
  if (!host_id_.empty()) {
    // ZADD of the same id again only sets the same score.
    const std::string index = FetchIndexKey(host_id_);
    // Milliseconds, fraction truncated: 12 s and 345678901 ns score 12345.
    const int64_t score = r.queued_at.UnixSeconds() * 1000 + r.queued_at.Nanos() / 1000000;
    commands.push_back({"ZADD", index, std::to_string(score), r.id});
    // Ranks run from the oldest, and -101 is the 101st from the newest end. Of 103 ids, ranks 0 to
    // 2 go and 100 stay; with 100 or fewer the range is empty.
    commands.push_back({"ZREMRANGEBYRANK", index, "0", std::to_string(-kFetchIndexKept - 1)});
    commands.push_back({"EXPIRE", index, std::to_string(kFetchRecordExpiry.count())});
  }
  // A Redis outage loses only the shared copy; the memory one still
  // answers, and a later change writes the whole record again. Each write
  // is bounded, and after a failure the writes of the next few seconds are
  // skipped, so that a shutdown cancelling many fetches is not held up.
  const auto now = std::chrono::steady_clock::now();
  // Checked under write_mu_, so a writer that waited behind a failing one sees the pause it set.
  // The pause counts from before the attempt: after a 1 s timeout about 4 s remain.
  if (now < skip_writes_until_) return;
  auto [ctx, cancel] = Context::WithTimeout(ctx_, kFetchRecordWriteTimeout);
  PipelineResult written = redis_->Pipeline(ctx, commands);
  cancel();
  if (!written.status.ok()) skip_writes_until_ = now + kFetchRecordWritePause;
}

Result<std::optional<FetchRecord>> FetchTracker::Find(const Context& ctx,
                                                      const std::string& id) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(id);
    if (it != records_.end()) return std::optional<FetchRecord>(it->second);
  }
  // Without Redis, or with a malformed id, the answer is "not found" rather than an error; only a
  // failed Redis read returns one.
  if (!redis_ || !ValidId(id)) return std::optional<FetchRecord>();
  Result<RedisReply> reply = redis_->Do(ctx, {"HGETALL", KeyFor(id)});
  if (!reply.ok()) return reply.error();
  return DecodeRecord(id, *reply);
}

std::vector<FetchRecord> FetchTracker::Latest(size_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<FetchRecord> out;
  for (auto it = order_.rbegin(); it != order_.rend() && out.size() < n; ++it) {
    // at() finds every id because Queued adds to and trims both containers under the same lock.
    out.push_back(records_.at(*it));
  }
  return out;
}

std::vector<FetchRecord> FetchTracker::LatestKept(const Context& ctx, size_t n) const {
  std::vector<FetchRecord> out = Latest(n);
  // n == 0 must return here: n - 1 is unsigned and would wrap to a huge end rank below.
  if (!redis_ || host_id_.empty() || n == 0) return out;
  Result<RedisReply> ids =
      redis_->Do(ctx, {"ZREVRANGE", FetchIndexKey(host_id_), "0", std::to_string(n - 1)});
  if (!ids.ok()) return out;
  // Only ids absent from memory's part are read. With n = 3, memory holding D and the index giving
  // D, C, B, just C and B are fetched.
  std::set<std::string> known;
  for (const FetchRecord& r : out) known.insert(r.id);
  std::vector<std::string> missing;
  for (const RedisReply& e : ids->elements) {
    if (ValidId(e.str) && known.count(e.str) == 0) missing.push_back(e.str);
  }
  if (missing.empty()) return out;
  std::vector<RedisArgs> reads;
  for (const std::string& id : missing) reads.push_back({"HGETALL", KeyFor(id)});
  PipelineResult p = redis_->Pipeline(ctx, reads);
  // Replies match `missing` by position. The second bound covers a pipeline that returned fewer
  // replies than commands.
  for (size_t i = 0; i < missing.size() && i < p.replies.size(); ++i) {
    // An id whose record expired, or a key of another type, is passed over.
    if (p.replies[i].is_error()) continue;
    if (std::optional<FetchRecord> r = DecodeRecord(missing[i], p.replies[i])) {
      out.push_back(std::move(*r));
    }
  }
  // Redis records were appended after memory's, so the merged list is sorted newest first before
  // the cut to n; it can hold up to 2n. Equal times keep memory's records ahead.
  std::stable_sort(out.begin(), out.end(), [](const FetchRecord& a, const FetchRecord& b) {
    return a.queued_at > b.queued_at;
  });
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace dm
