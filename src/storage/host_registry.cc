/*
 * Turns each call into Redis commands over the shared client, sent singly or as one pipeline whose
 * outcome goes through FirstError. Report writes a host's hash together with its expiry; Hosts
 * finds those hashes by key prefix and has DecodeHost rebuild the records. For datasets there is
 * one set of host ids each: AddLocation and RemoveLocations edit it, Locate reads it, and
 * Reconcile brings the sets in line with a list of what one host has on disk.
 */
#include "storage/host_registry.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include "redis/redis_client.h"
#include "redis/scan_keys.h"

namespace dm {

namespace {

constexpr std::string_view kHostPrefix = "ml:host:";
constexpr std::string_view kLocationsPrefix = "ml:locations:";

// The count check matters to Hosts, which indexes replies by command position and would read past
// the end of a short list.
Status FirstError(const PipelineResult& p, size_t want) {
  if (!p.status.ok()) return p.status;
  if (p.replies.size() < want) return Error("redis: missing pipeline reply");
  return OkStatus();
}

// Text that doesn't start with a number gives 0, and a value out of range is clamped to the limits
// of long long.
int64_t ToInt(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// HGETALL replies with field and value alternating, hence the step of two; the i + 1 bound ignores
// a last field without a value. Unknown fields are skipped and absent ones keep HostRecord's
// defaults, so a hash with more or fewer fields still decodes.
HostRecord DecodeHost(std::string host_id, const RedisReply& hash) {
  HostRecord r;
  r.host_id = std::move(host_id);
  for (size_t i = 0; i + 1 < hash.elements.size(); i += 2) {
    const std::string& field = hash.elements[i].str;
    const std::string& value = hash.elements[i + 1].str;
    if (field == "free_bytes") r.free_bytes = ToInt(value);
    if (field == "used_bytes") r.used_bytes = ToInt(value);
    if (field == "budget_bytes") r.budget_bytes = ToInt(value);
    if (field == "datasets") r.datasets = ToInt(value);
    if (field == "held") r.held = ToInt(value);
    if (field == "incoming_bytes") r.incoming_bytes = ToInt(value);
    if (field == "version") r.version = value;
    if (field == "http_addr") r.http_addr = value;
    if (field == "last_seen") {
      // A time that doesn't parse leaves last_seen at its default and keeps the rest of the
      // record.
      if (Result<Time> t = ParseRFC3339(value); t.ok()) r.last_seen = *t;
    }
  }
  return r;
}

}  // namespace

std::string HostRecordKey(std::string_view host_id) {
  return std::string(kHostPrefix) + std::string(host_id);
}

std::string LocationsKey(std::string_view dataset) {
  return std::string(kLocationsPrefix) + std::string(dataset);
}

HostRegistry::HostRegistry(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

Status HostRegistry::Report(const Context& ctx, const HostRecord& r, Duration period) {
  if (client_ == nullptr) return OkStatus();
  const std::string key = HostRecordKey(r.host_id);
  // The default period of 30 s gives 90000 ms, so a host can miss two reports in a row before its
  // record goes.
  const int64_t keep_ms = 3 * std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
  RedisArgs hset = {"HSET",           key,
                    "free_bytes",     std::to_string(r.free_bytes),
                    "used_bytes",     std::to_string(r.used_bytes),
                    "budget_bytes",   std::to_string(r.budget_bytes),
                    "datasets",       std::to_string(r.datasets),
                    "held",           std::to_string(r.held),
                    "incoming_bytes", std::to_string(r.incoming_bytes),
                    "version",        r.version,
                    "last_seen",      FormatRFC3339NanoUTC(r.last_seen)};
  if (!r.http_addr.empty()) hset.insert(hset.end(), {"http_addr", r.http_addr});
  // PEXPIRE with zero or less deletes the key, which would undo the HSET just before it. A period
  // under one millisecond truncates to 0, so the expiry is held at 1 ms or more.
  std::vector<RedisArgs> commands = {
      std::move(hset), {"PEXPIRE", key, std::to_string(std::max<int64_t>(keep_ms, 1))}};
  return FirstError(client_->Pipeline(ctx, commands), commands.size());
}

Status HostRegistry::ClearHTTPAddr(const Context& ctx, std::string_view host_id) {
  if (client_ == nullptr) return OkStatus();
  // HDEL of a field or key that doesn't exist replies 0, not an error, so clearing twice succeeds.
  // The record's expiry is left as it was.
  Result<RedisReply> r = client_->Do(ctx, {"HDEL", HostRecordKey(host_id), "http_addr"});
  return r.ok() ? OkStatus() : Status(r.error());
}

Result<std::vector<HostRecord>> HostRegistry::Hosts(const Context& ctx) {
  std::vector<HostRecord> out;
  if (client_ == nullptr) return out;
  Result<std::vector<std::string>> keys = ScanKeys(*client_, ctx, kHostPrefix);
  if (!keys.ok()) return keys.error();
  if (keys->empty()) return out;
  std::vector<RedisArgs> commands;
  // One HGETALL per key, in key order, so that reply i below belongs to key i.
  for (const std::string& k : *keys) commands.push_back({"HGETALL", k});
  PipelineResult p = client_->Pipeline(ctx, commands);
  if (Status st = FirstError(p, commands.size()); !st.ok()) return st.error();
  for (size_t i = 0; i < keys->size(); ++i) {
    const RedisReply& hash = p.replies[i];
    // Expired between the SCAN and the read.
    if (hash.kind != RedisReply::Kind::kArray || hash.elements.empty()) continue;
    // The host id isn't stored in the hash; it is what follows the prefix in the key, so
    // "ml:host:a1" gives "a1".
    out.push_back(DecodeHost((*keys)[i].substr(kHostPrefix.size()), hash));
  }
  return out;
}

Result<std::vector<std::string>> HostRegistry::Locate(const Context& ctx,
                                                      std::string_view dataset) {
  std::vector<std::string> hosts;
  if (client_ == nullptr) return hosts;
  Result<RedisReply> r = client_->Do(ctx, {"SMEMBERS", LocationsKey(dataset)});
  if (!r.ok()) return r.error();
  for (const RedisReply& e : r->elements) hosts.push_back(e.str);
  // SMEMBERS returns members in no set order; sorting makes the answer the same from call to call.
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

Status HostRegistry::AddLocation(const Context& ctx, std::string_view dataset,
                                 std::string_view host_id) {
  if (client_ == nullptr) return OkStatus();
  Result<RedisReply> r = client_->Do(ctx, {"SADD", LocationsKey(dataset), std::string(host_id)});
  return r.ok() ? OkStatus() : Status(r.error());
}

Status HostRegistry::RemoveLocations(const Context& ctx, const std::vector<std::string>& datasets,
                                     std::string_view host_id) {
  if (client_ == nullptr || datasets.empty()) return OkStatus();
  std::vector<RedisArgs> commands;
  for (const std::string& d : datasets)
    commands.push_back({"SREM", LocationsKey(d), std::string(host_id)});
  return FirstError(client_->Pipeline(ctx, commands), commands.size());
}

// With present {a, b} and existing sets for a and c, this sends SADD for a and b and SREM for c.
// The SREM goes out whether or not the host is in that set, since removing a non-member changes
// nothing. Other hosts' entries are untouched because each command names this host id alone.
Status HostRegistry::Reconcile(const Context& ctx, std::string_view host_id,
                               const std::vector<std::string>& present) {
  if (client_ == nullptr) return OkStatus();
  Result<std::vector<std::string>> keys = ScanKeys(*client_, ctx, kLocationsPrefix);
  if (!keys.ok()) return keys.error();
  // The set drops duplicates in present and makes the lookup per scanned key below cheap.
  const std::set<std::string> on_disk(present.begin(), present.end());
  std::vector<RedisArgs> commands;
  for (const std::string& name : on_disk) {
    commands.push_back({"SADD", LocationsKey(name), std::string(host_id)});
  }
  for (const std::string& key : *keys) {
    if (on_disk.count(key.substr(kLocationsPrefix.size())) == 0) {
      commands.push_back({"SREM", key, std::string(host_id)});
    }
  }
  // Happens when the disk holds no datasets and the scan found no locations sets.
  if (commands.empty()) return OkStatus();
  return FirstError(client_->Pipeline(ctx, commands), commands.size());
}

}  // namespace dm
