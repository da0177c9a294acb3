/*
 * Keeps dataset records as JSON strings and transfer progress as Redis hashes, under separate keys
 * for each dataset. Records go in through EncodeDatasetInfo, and both single and batch reads come
 * back through DecodeStored. An absent key is an empty optional, not an error. A null client turns
 * the store into a no-op, where writes succeed and reads find nothing. Batch reads return one
 * result per name in the order asked, so callers can match them by index.
 */
#include "storage/dataset_store.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "common/printf.h"
#include "redis/record_json.h"
#include "redis/record_json_reader.h"
#include "redis/redis_client.h"

namespace dm {

namespace {

std::string UnixSeconds(Time t) { return std::to_string(t.UnixSeconds()); }

// The optional returned on success always has a value; callers settle a missing key before they
// decode.
Result<std::optional<DatasetInfo>> DecodeStored(std::string_view text) {
  Result<DatasetInfo> info = DecodeDatasetInfo(text);
  if (!info.ok()) return Errorf("failed to unmarshal dataset info: %w", info.error());
  return std::optional<DatasetInfo>(std::move(*info));
}

}  // namespace

// Nil and error are ruled out first, since only then is str the record's text. A key of another
// type comes back as an error, not as a missing record.
Result<std::optional<DatasetInfo>> RecordOfReply(const RedisReply& r) {
  if (r.is_nil()) return std::optional<DatasetInfo>();
  if (r.is_error()) return Errorf("failed to get dataset info: %w", Error(r.str));
  return DecodeStored(r.str);
}

// A field added to DatasetInfo must also be added here, in the encoder and in the decoder's table;
// nothing in these three fails to compile without it.
bool operator==(const DatasetInfo& a, const DatasetInfo& b) {
  return a.name == b.name && a.size_bytes == b.size_bytes && a.location == b.location &&
         a.last_access == b.last_access;
}

// The key names must match those in DecodeDatasetInfo's table. A time that cannot be written fails
// the whole encoding, so no partial JSON is returned.
Result<std::string> EncodeDatasetInfo(const DatasetInfo& info) {
  JSONWriter out(kRecordJSON);
  out.BeginObject().Key("name").String(info.name).Key("size_bytes").Int(info.size_bytes);
  out.Key("location").String(info.location).Key("last_access");
  if (Status st = WriteJSONTime(out, info.last_access); !st.ok()) {
    return Errorf("json: error calling MarshalJSON for type time: %w", st.error());
  }
  return std::move(out.EndObject()).Take();
}

Result<DatasetInfo> DecodeDatasetInfo(std::string_view json) {
  Result<RecordJSON> v = ParseRecordJSON(json);
  if (!v.ok()) return v.error();
  // Built once, on the first call; the language makes that initialisation thread-safe. The table
  // is never deleted, so it stays usable while other statics are destroyed at exit.
  static const JSONFields<DatasetInfo>* const fields = [] {
    auto* f = new JSONFields<DatasetInfo>("DatasetInfo");
    f->String("name", &DatasetInfo::name)
        .Int("size_bytes", &DatasetInfo::size_bytes)
        .String("location", &DatasetInfo::location)
        .Time("last_access", &DatasetInfo::last_access);
    return f;
  }();
  DatasetInfo info;
  if (Status st = fields->Decode(*v, info); !st.ok()) return st.error();
  return info;
}

// The first match wins. A missing field and an empty one both give "".
std::string TransferFieldText(const TransferFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return "";
}

// The whole text must be a number: "42" gives 42, while "42s", " 42", "" and a value too large for
// int64_t give 0. A result of 0 can thus also mean missing or unreadable.
int64_t TransferFieldInt(const TransferFields& fields, std::string_view name) {
  const std::string text = TransferFieldText(fields, name);
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() ? out : 0;
}

std::string DatasetKey(std::string_view name) { return "ml:dataset:" + std::string(name); }
std::string TransferKey(std::string_view name) { return "ml:data:transfer:" + std::string(name); }

// The clock is kept as a bare pointer, so it must outlive the store.
DatasetStore::DatasetStore(std::shared_ptr<RedisClient> client, Context ctx, std::string host_id,
                           const Clock* clock)
    : client_(std::move(client)),
      ctx_(std::move(ctx)),
      host_id_(std::move(host_id)),
      clock_(clock) {}

// Hash values are text, so the size and the start time are stored as decimal digits, which
// TransferFieldInt can read back.
Status DatasetStore::RecordTransferStart(const Context& ctx, std::string_view dataset_name,
                                         std::string_view job_name, int64_t size_bytes,
                                         std::string_view source) {
  if (client_ == nullptr) return OkStatus();
  Result<int64_t> r = client_->HSet(ctx, TransferKey(dataset_name),
                                    {{"status", "transferring"},
                                     {"job_name", std::string(job_name)},
                                     {"size_bytes", std::to_string(size_bytes)},
                                     {"started_at", UnixSeconds(clock_->Now())},
                                     {"source", std::string(source)}});
  if (!r.ok()) return r.error();
  return OkStatus();
}

// HSET changes only the fields it names, so the job name, size, start time and source written at
// the start remain beside the result.
Status DatasetStore::RecordTransferComplete(const Context& ctx, std::string_view dataset_name,
                                            std::chrono::nanoseconds duration) {
  if (client_ == nullptr) return OkStatus();
  const int64_t ns = duration.count();
  // Whole seconds and the rest are converted apart, because a count above 2^53 ns (about 104 days)
  // would be rounded if converted in one piece. 2500000000 ns gives 2 + 0.5 = 2.5.
  const double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  Result<int64_t> r = client_->HSet(ctx, TransferKey(dataset_name),
                                    {{"status", "completed"},
                                     {"completed_at", UnixSeconds(clock_->Now())},
                                     {"duration_seconds", FormatRedisFloat(seconds)}});
  if (!r.ok()) return r.error();
  return OkStatus();
}

// The returned status tells whether the failure was recorded, not how the transfer went.
Status DatasetStore::RecordTransferFailure(const Context& ctx, std::string_view dataset_name,
                                           const Error& transfer_err) {
  if (client_ == nullptr) return OkStatus();
  Result<int64_t> r = client_->HSet(ctx, TransferKey(dataset_name),
                                    {{"status", "failed"}, {"error", transfer_err.message()}});
  if (!r.ok()) return r.error();
  return OkStatus();
}

namespace {

Result<std::optional<TransferFields>> TransferFieldsOf(RedisReply r) {
  if (r.is_error()) return Error(r.str);
  if (r.kind != RedisReply::Kind::kArray) return Error("redis: unexpected HGETALL reply");
  // HGETALL answers a missing key with an empty array rather than nil, and Redis keeps no empty
  // hashes, so empty means no record.
  if (r.elements.empty()) return std::optional<TransferFields>();
  TransferFields fields;
  // Names and values alternate: status, failed, error, timeout becomes two pairs. The i + 1 bound
  // keeps an odd last element from being paired past the end.
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
    fields.emplace_back(std::move(r.elements[i].str), std::move(r.elements[i + 1].str));
  }
  return std::optional<TransferFields>(std::move(fields));
}

}  // namespace

Result<std::optional<TransferFields>> DatasetStore::GetTransferRecord(
    const Context& ctx, std::string_view dataset_name) {
  if (client_ == nullptr) return std::optional<TransferFields>();
  Result<RedisReply> r = client_->Do(ctx, {"HGETALL", TransferKey(dataset_name)});
  if (!r.ok()) return r.error();
  return TransferFieldsOf(std::move(*r));
}

std::vector<Result<std::optional<TransferFields>>> DatasetStore::GetTransferRecords(
    const Context& ctx, const std::vector<std::string>& names) {
  std::vector<Result<std::optional<TransferFields>>> out;
  if (client_ == nullptr || names.empty()) {
    // Each slot is a success holding no record, the same answer GetTransferRecord gives without a
    // client.
    out.resize(names.size(), std::optional<TransferFields>());
    return out;
  }
  std::vector<RedisArgs> commands;
  for (const std::string& n : names) commands.push_back({"HGETALL", TransferKey(n)});
  PipelineResult r = client_->Pipeline(ctx, commands);
  for (size_t i = 0; i < names.size(); ++i) {
    // A short pipeline costs only the names it did not reach: with three names and one reply, the
    // first is decoded and the other two get the error.
    if (i < r.replies.size()) {
      out.push_back(TransferFieldsOf(std::move(r.replies[i])));
    } else {
      out.push_back(r.status.ok() ? Error("redis: missing reply") : r.status.error());
    }
  }
  return out;
}

Status DatasetStore::SaveDatasetInfo(const Context& ctx, const DatasetInfo& info) {
  if (client_ == nullptr) return OkStatus();
  // Encoded before anything is sent, so a failure here leaves the stored record as it was.
  Result<std::string> json = EncodeDatasetInfo(info);
  if (!json.ok()) return Errorf("failed to marshal dataset info: %w", json.error());
  return client_->Set(ctx, DatasetKey(info.name), *json);
}

Result<std::optional<DatasetInfo>> DatasetStore::GetDatasetInfo(const Context& ctx,
                                                                std::string_view name) {
  if (client_ == nullptr) return std::optional<DatasetInfo>();
  Result<std::string> text = client_->Get(ctx, DatasetKey(name));
  if (!text.ok()) {
    // The client reports a missing key as an error of kind kRedisNil; here that becomes an empty
    // optional, and other errors are passed on.
    if (text.error().Is(ErrorKind::kRedisNil)) return std::optional<DatasetInfo>();
    return Errorf("failed to get dataset info: %w", text.error());
  }
  return DecodeStored(*text);
}

std::vector<Result<std::optional<DatasetInfo>>> DatasetStore::GetDatasetInfos(
    const Context& ctx, const std::vector<std::string>& names) {
  std::vector<Result<std::optional<DatasetInfo>>> out;
  out.reserve(names.size());
  if (client_ == nullptr || names.empty()) {
    for (size_t i = 0; i < names.size(); ++i) out.emplace_back(std::optional<DatasetInfo>());
    return out;
  }
  // A pipeline of GETs rather than MGET, so each name gets exactly what GET
  // gives it (MGET shows a key of another type as missing).
  std::vector<RedisArgs> gets;
  gets.reserve(names.size());
  for (const std::string& n : names) gets.push_back({"GET", DatasetKey(n)});
  PipelineResult p = client_->Pipeline(ctx, gets);
  // Unlike GetTransferRecords, a short reply fails the whole batch, even the names that were
  // answered. The error is repeated for each name to keep one result per name.
  if (p.replies.size() != names.size()) {
    Error err = Errorf("failed to get dataset info: %w",
                       p.status.ok() ? Error("redis: short pipeline reply") : p.status.error());
    for (size_t i = 0; i < names.size(); ++i) out.emplace_back(err);
    return out;
  }
  for (const RedisReply& r : p.replies) out.push_back(RecordOfReply(r));
  return out;
}

Status DatasetStore::UpdateLastAccess(const Context& ctx, std::string_view name) {
  Result<std::optional<DatasetInfo>> info = GetDatasetInfo(ctx, name);
  if (!info.ok()) return info.error();
  // Touching an unknown dataset creates nothing. Without a client the lookup is empty as well, so
  // this method needs no null test of its own.
  if (!info->has_value()) return OkStatus();
  // The first star opens the Result and the second the optional, both checked above.
  DatasetInfo updated = **info;
  updated.last_access = clock_->Now();
  return SaveDatasetInfo(ctx, updated);
}

// The count of removed keys is dropped, so deleting an absent record succeeds. The transfer hash
// has its own key and stays.
Status DatasetStore::DeleteDatasetInfo(const Context& ctx, std::string_view name) {
  if (client_ == nullptr) return OkStatus();
  Result<int64_t> r = client_->Del(ctx, DatasetKey(name));
  if (!r.ok()) return r.error();
  return OkStatus();
}

// Passes no clock, which leaves it to the constructor's default.
std::unique_ptr<DatasetStore> NewDatasetStoreWithContext(std::shared_ptr<RedisClient> client,
                                                         Context ctx, std::string host_id) {
  return std::make_unique<DatasetStore>(std::move(client), std::move(ctx), std::move(host_id));
}

}  // namespace dm
