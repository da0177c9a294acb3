// DatasetStore keeps two Redis entries per dataset: the dataset record
// ("ml:dataset:<name>", a DatasetInfo as JSON, no expiry) and the transfer
// record ("ml:data:transfer:<name>", a hash updated per transfer event).
// It borrows the Redis client of the TaskQueue and never opens or closes a
// connection. Without a client every operation does nothing and succeeds.
// It never logs and never retries; callers log failures and go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/result.h"
#include "common/time.h"

namespace dm {

class RedisClient;

// One dataset as the store records it. JSON keys, in order: "name",
// "size_bytes", "location", "last_access".
struct DatasetInfo {
  std::string name;
  int64_t size_bytes = 0;
  std::string location;  // "nas" or "ml"
  Time last_access{};    // the zero time: no recorded access
};

bool operator==(const DatasetInfo& a, const DatasetInfo& b);

// Compact JSON of the record; fails for a time whose year lies outside
// 0 to 9999.
Result<std::string> EncodeDatasetInfo(const DatasetInfo& info);
// Keys match exactly or, failing that, ignoring letter case; unknown keys
// are ignored; missing keys and nulls leave the zero value.
Result<DatasetInfo> DecodeDatasetInfo(std::string_view json);

std::string DatasetKey(std::string_view name);   // "ml:dataset:" + name
std::string TransferKey(std::string_view name);  // "ml:data:transfer:" + name

// The fields of a transfer record as Redis holds them (all text).
using TransferFields = std::vector<std::pair<std::string, std::string>>;

class DatasetStore {
 public:
  // `client` may be null. `clock` gives "now" for the transfer stamps and
  // the last-access time.
  DatasetStore(std::shared_ptr<RedisClient> client, Context ctx,
               const Clock* clock = &Clock::Real());

  bool has_client() const { return client_ != nullptr; }
  const Context& context() const { return ctx_; }

  // HSET status=transferring, job_name, size_bytes, started_at.
  Status RecordTransferStart(const Context& ctx, std::string_view dataset_name,
                             std::string_view job_name, int64_t size_bytes);
  // HSET status=completed, completed_at, duration_seconds.
  Status RecordTransferComplete(const Context& ctx, std::string_view dataset_name,
                                std::chrono::nanoseconds duration);
  // HSET status=failed, error.
  Status RecordTransferFailure(const Context& ctx, std::string_view dataset_name,
                               const Error& transfer_err);

  // HGETALL of the transfer record, fields in the order Redis returns
  // them; nullopt (and no error) when there is none.
  Result<std::optional<TransferFields>> GetTransferRecord(const Context& ctx,
                                                          std::string_view dataset_name);

  // SET of the JSON record, no expiry.
  Status SaveDatasetInfo(const Context& ctx, const DatasetInfo& info);
  // The stored record; nullopt (and no error) when there is none.
  Result<std::optional<DatasetInfo>> GetDatasetInfo(const Context& ctx, std::string_view name);
  // The records of many names in one round trip, one result per name in
  // the order given; each is what GetDatasetInfo would return for it.
  std::vector<Result<std::optional<DatasetInfo>>> GetDatasetInfos(
      const Context& ctx, const std::vector<std::string>& names);
  // Rewrites a stored record with last access = now; no record: no write.
  Status UpdateLastAccess(const Context& ctx, std::string_view name);
  // DEL of the dataset record; the transfer record stays.
  Status DeleteDatasetInfo(const Context& ctx, std::string_view name);

 private:
  std::shared_ptr<RedisClient> client_;
  Context ctx_;
  const Clock* clock_;
};

std::unique_ptr<DatasetStore> NewDatasetStoreWithContext(std::shared_ptr<RedisClient> client,
                                                         Context ctx);

}  // namespace dm
