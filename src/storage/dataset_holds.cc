// The store's holds: read with the records, taken by a fetch, ended by a
// release, dropped with the record when a dataset is archived. All keys
// are this host's (hold_records.h).
#include "common/printf.h"
#include "redis/redis_client.h"
#include "redis/redis_script.h"
#include "storage/dataset_store.h"

namespace dm {

std::vector<DatasetLookup> DatasetStore::LookupDatasets(const Context& ctx,
                                                        const std::vector<std::string>& names,
                                                        Time now) {
  std::vector<DatasetLookup> out(names.size());
  if (client_ == nullptr || names.empty()) return out;
  // GET rather than MGET, so each name gets exactly what GET gives it (MGET
  // shows a key of another type as missing).
  std::vector<RedisArgs> cmds;
  cmds.reserve(2 * names.size());
  for (const std::string& n : names) {
    cmds.push_back({"GET", DatasetKey(n)});
    cmds.push_back(ReadHoldsCommand(host_id_, n, now, true));
  }
  PipelineResult p = PipelineWithScripts(*client_, ctx, cmds, {&HoldsScript()});
  if (p.replies.size() != cmds.size()) {
    Error err = p.status.ok() ? Error("redis: short pipeline reply") : p.status.error();
    for (DatasetLookup& l : out) {
      l.record = Errorf("failed to get dataset info: %w", err);
      l.holders = Errorf("failed to get dataset holders: %w", err);
    }
    return out;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    out[i].record = RecordOfReply(p.replies[2 * i]);
    out[i].holders = DecodeHolds(p.replies[2 * i + 1], true);
  }
  return out;
}

std::vector<Status> DatasetStore::DeleteArchivedDatasets(const Context& ctx,
                                                         const std::vector<std::string>& names,
                                                         Time now) {
  std::vector<Status> out(names.size());
  if (client_ == nullptr || names.empty()) return out;
  std::vector<RedisArgs> cmds;
  cmds.reserve(2 * names.size());
  for (const std::string& n : names) {
    cmds.push_back({"DEL", DatasetKey(n)});
    cmds.push_back({"ZREMRANGEBYSCORE", HoldsKey(host_id_, n), "-inf", HoldScore(now)});
  }
  PipelineResult p = client_->Pipeline(ctx, cmds);
  for (size_t i = 0; i < names.size(); ++i) {
    if (2 * i + 1 >= p.replies.size()) {
      out[i] = p.status.ok() ? Error("redis: short pipeline reply") : p.status.error();
    } else if (p.replies[2 * i].is_error()) {
      out[i] = Error(p.replies[2 * i].str);
    } else if (p.replies[2 * i + 1].is_error()) {
      out[i] = Error(p.replies[2 * i + 1].str);
    }
  }
  return out;
}

Status DatasetStore::AddHolder(const Context& ctx, std::string_view name, std::string_view job,
                               Time expiry, Time now) {
  if (client_ == nullptr) return OkStatus();
  const std::string key = HoldsKey(host_id_, name);
  // The legacy holders move first, so a renewal is never undone by an
  // older hold moved in later.
  PipelineResult p = PipelineWithScripts(*client_, ctx,
                                         {ReadHoldsCommand(host_id_, name, now, false),
                                          {"ZREMRANGEBYSCORE", key, "-inf", HoldScore(now)},
                                          {"ZADD", key, HoldScore(expiry), std::string(job)}},
                                         {&HoldsScript()});
  return p.status;
}

Result<bool> DatasetStore::RemoveHolder(const Context& ctx, std::string_view name,
                                        std::string_view job) {
  if (client_ == nullptr) return false;
  PipelineResult p = client_->Pipeline(ctx, {{"ZREM", HoldsKey(host_id_, name), std::string(job)},
                                             {"ZREM", LegacyHoldersKey(name), std::string(job)}});
  if (!p.status.ok()) return p.status.error();
  if (p.replies.size() != 2) return Error("redis: short pipeline reply");
  return p.replies[0].integer > 0 || p.replies[1].integer > 0;
}

}  // namespace dm
