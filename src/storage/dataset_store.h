// DatasetStore keeps three Redis entries per dataset: the dataset record
// ("ml:dataset:<name>", a DatasetInfo as JSON, no expiry), the transfer
// record ("ml:data:transfer:<name>", a hash updated per transfer event) and
// this ML host's holds ("ml:holds:<host-id>:<name>", hold_records.h: the
// jobs that use the dataset here and when each hold ends). Peer programs
// that scan "ml:dataset:*" meet dataset records only; the holders' sets of
// the previous release there are moved out as they are met.
// It borrows the Redis client of the TaskQueue and never opens or closes a
// connection. Without a client every operation does nothing and succeeds.
// It never logs and never retries; callers log failures and go on. It
// holds no state of its own and may be used from several threads.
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
#include "storage/hold_records.h"

namespace dm {

class RedisClient;
struct RedisReply;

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
// A GET reply for a dataset record: none, the record, or why not.
Result<std::optional<DatasetInfo>> RecordOfReply(const RedisReply& reply);

std::string DatasetKey(std::string_view name);   // "ml:dataset:" + name
std::string TransferKey(std::string_view name);  // "ml:data:transfer:" + name

// What one read found for a name: its record (or none) and its live
// holders (expiry after the time given), soonest expiry first, each with
// its job's status.
struct DatasetLookup {
  Result<std::optional<DatasetInfo>> record = std::optional<DatasetInfo>();
  Result<std::vector<DatasetHolder>> holders = std::vector<DatasetHolder>();
};

// The fields of a transfer record as Redis holds them (all text).
using TransferFields = std::vector<std::pair<std::string, std::string>>;

// A field of a transfer record: its text ("" when absent), or its value
// as a whole number (0 when absent or not one).
std::string TransferFieldText(const TransferFields& fields, std::string_view name);
int64_t TransferFieldInt(const TransferFields& fields, std::string_view name);

class DatasetStore {
 public:
  // `client` may be null. `host_id` names this ML host's holds. `clock`
  // gives "now" for the transfer stamps and the last-access time.
  DatasetStore(std::shared_ptr<RedisClient> client, Context ctx, std::string host_id,
               const Clock* clock = &Clock::Real());

  bool has_client() const { return client_ != nullptr; }
  const std::string& host_id() const { return host_id_; }
  const Context& context() const { return ctx_; }

  // HSET status=transferring, job_name, size_bytes, started_at, source
  // (where the copy comes from: "nas" or the host id of a peer).
  Status RecordTransferStart(const Context& ctx, std::string_view dataset_name,
                             std::string_view job_name, int64_t size_bytes,
                             std::string_view source = "nas");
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
  // The transfer records of many names in one round trip, one result per
  // name in the order given.
  std::vector<Result<std::optional<TransferFields>>> GetTransferRecords(
      const Context& ctx, const std::vector<std::string>& names);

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

  // The records and this host's holders live at `now` of many names, with
  // their jobs' statuses, in one pipeline (one round trip), one result per
  // name in the order given.
  std::vector<DatasetLookup> LookupDatasets(const Context& ctx,
                                            const std::vector<std::string>& names, Time now);
  // For each name, in one pipeline: DEL of its record and removal of the
  // holds that ended by `now` (a hold taken meanwhile stays). One status
  // per name.
  std::vector<Status> DeleteArchivedDatasets(const Context& ctx,
                                             const std::vector<std::string>& names, Time now);
  // Records `job` as a holder of `name` until `expiry` (a later call
  // replaces the job's expiry) and drops the holds that ended by `now`.
  Status AddHolder(const Context& ctx, std::string_view name, std::string_view job, Time expiry,
                   Time now);
  // Ends the hold of `job` on `name` (a legacy hold too); true when there
  // was one.
  Result<bool> RemoveHolder(const Context& ctx, std::string_view name, std::string_view job);

 private:
  std::shared_ptr<RedisClient> client_;
  Context ctx_;
  std::string host_id_;
  const Clock* clock_;
};

std::unique_ptr<DatasetStore> NewDatasetStoreWithContext(std::shared_ptr<RedisClient> client,
                                                         Context ctx, std::string host_id = "");

}  // namespace dm
