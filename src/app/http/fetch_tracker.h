// FetchTracker follows each fetch asked for over HTTP from its queueing to
// its end, so that a caller holding its id can see what became of it. The
// records live in memory (the most recent `keep` ones) and, with Redis, in
// the hash `ml:fetch:<id>` (fields id, job, dataset, state, attempts,
// bytes, error, queued_at, started_at, ended_at; times RFC 3339) with an
// expiry, so other programs can read them and they outlive a restart.
// With a host id, each record's id is also kept in that host's index
// `ml:fetches:<host_id>` (a sorted set scored by the queueing time in
// milliseconds, the newest kFetchIndexKept, expiring with the records), so
// a restarted daemon finds its latest fetches without a SCAN.
// Safe from any thread; Redis writes are serialized and each writes the
// record as it stands then, so the last write always holds the last state.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"
#include "core/data_manager.h"
#include "redis/redis_client.h"

namespace dm {

struct FetchRecord {
  std::string id;
  std::string job;
  std::string dataset;
  // "queued", "running", "copied", "present", "failed" or "cancelled".
  std::string state = "queued";
  int64_t attempts = 0;
  int64_t bytes = 0;
  std::string error;
  Time queued_at{};
  Time started_at{};  // zero until it runs
  Time ended_at{};    // zero until it ends
};

// The record as the JSON document of GET /v1/fetches/<id> (zero times as
// null).
std::string FetchDocument(const FetchRecord& r);

inline constexpr size_t kFetchRecordsKept = 1000;
inline constexpr std::chrono::seconds kFetchRecordExpiry{7 * 24 * 3600};
inline constexpr std::chrono::seconds kFetchRecordWriteTimeout{1};
inline constexpr std::chrono::seconds kFetchRecordWritePause{5};
inline constexpr int64_t kFetchIndexKept = 100;

// "ml:fetches:" + host id.
std::string FetchIndexKey(std::string_view host_id);

class FetchTracker {
 public:
  // `redis` may be null (memory only). `ctx` bounds the Redis writes. An
  // empty `host_id` keeps no index.
  FetchTracker(std::shared_ptr<RedisClient> redis, Context ctx, const Clock& clock,
               std::string host_id = "", size_t keep = kFetchRecordsKept);

  // A new record "queued" in memory only, and its id (32 hex digits).
  // Quick: it may run under another lock. Persist writes it.
  std::string Queued(const std::string& job, const std::string& dataset);
  void Running(const std::string& id);
  // "copied", "present" or "failed" with the error.
  void Finished(const std::string& id, const Status& status, const FetchOutcome& outcome);
  void Cancelled(const std::string& id, const std::string& why);
  // Writes the record to Redis as it stands (nothing without Redis).
  void Persist(const std::string& id);

  // From memory, else from Redis; nullopt when neither has it. Errors are
  // Redis's.
  Result<std::optional<FetchRecord>> Find(const Context& ctx, const std::string& id) const;
  // The latest `n` records in memory, the most recently asked for first.
  std::vector<FetchRecord> Latest(size_t n) const;
  // The latest `n` of this host's records, in memory or (through the
  // index) in Redis, the most recently asked for first: what a restart
  // keeps. Memory's copy wins; a Redis that cannot be read leaves memory's.
  std::vector<FetchRecord> LatestKept(const Context& ctx, size_t n) const;

 private:
  template <typename F>
  void Update(const std::string& id, F change);

  std::shared_ptr<RedisClient> redis_;
  Context ctx_;
  const Clock& clock_;
  const std::string host_id_;
  const size_t keep_;
  mutable std::mutex mu_;
  std::map<std::string, FetchRecord> records_;
  std::deque<std::string> order_;  // oldest first
  std::mutex write_mu_;
  std::chrono::steady_clock::time_point skip_writes_until_;  // under write_mu_
};

}  // namespace dm
