/*
 * Builds a fleet-wide view of which hosts hold which datasets and at which version.
 * ReadFleetHoldings first scans two key families for names, then fetches the details of the chosen
 * names in one pipeline and unpacks the replies by position. The scan and the pipeline are
 * separate steps, so a key that goes away in between reads as empty. StaleCopy then judges a
 * single host from the result.
 */
#include "storage/fleet_holdings.h"

#include <algorithm>
#include <set>

#include "redis/redis_client.h"
#include "redis/scan_keys.h"
#include "storage/dataset_versions.h"
#include "storage/host_registry.h"

namespace dm {

// An unknown version on either side is not stale: a host without an entry gives false, as does a
// dataset without a NAS digest.
bool StaleCopy(const DatasetHolding& holding, const std::string& host) {
  auto it = holding.versions.find(host);
  return !holding.nas_version.empty() && it != holding.versions.end() && !it->second.empty() &&
         it->second != holding.nas_version;
}

Result<FleetHoldings> ReadFleetHoldings(RedisClient& client, const Context& ctx, size_t limit) {
  const std::string locations_prefix = LocationsKey("");
  const std::string copies_prefix = CopiesKey("");
  // The set merges names found in both families and sorts them, so the limit keeps the first names
  // in order.
  std::set<std::string> names;
  for (const std::string* prefix : {&locations_prefix, &copies_prefix}) {
    Result<std::vector<std::string>> keys = ScanKeys(client, ctx, *prefix);
    if (!keys.ok()) return keys.error();
    for (const std::string& k : *keys) names.insert(k.substr(prefix->size()));
  }
  FleetHoldings out;
  // Counted before the limit applies: five names with a limit of 2 give total 5 and two datasets.
  out.total = names.size();
  std::vector<RedisArgs> commands;
  for (const std::string& name : names) {
    if (out.datasets.size() == limit) break;
    out.datasets.push_back({name, {}, {}, ""});
    // Exactly three commands per dataset, in this order; the unpacking below relies on it, finding
    // dataset 2 at replies 6, 7 and 8.
    commands.push_back({"SMEMBERS", LocationsKey(name)});
    commands.push_back({"HGETALL", CopiesKey(name)});
    commands.push_back({"HMGET", DigestKey(name), "digest", "mtime", "size"});
  }
  if (commands.empty()) return out;
  PipelineResult p = client.Pipeline(ctx, commands);
  // A key of another type answers with an error of its own and reads as
  // empty; only a lost connection fails the whole read.
  if (p.replies.size() < commands.size()) {
    return p.status.ok() ? Error("redis: missing pipeline reply") : p.status.error();
  }
  for (size_t i = 0; i < out.datasets.size(); ++i) {
    DatasetHolding& d = out.datasets[i];
    const RedisReply& members = p.replies[3 * i];
    const RedisReply& copies = p.replies[3 * i + 1];
    const RedisReply& digest = p.replies[3 * i + 2];
    for (const RedisReply& m : members.elements) d.hosts.push_back(m.str);
    // SMEMBERS promises no order, so sorting keeps the host list stable between reads.
    std::sort(d.hosts.begin(), d.hosts.end());
    for (size_t j = 0; j + 1 < copies.elements.size(); j += 2) {
      d.versions[copies.elements[j].str] = copies.elements[j + 1].str;
    }
    // A digest counts only when it was written whole.
    const bool whole =
        digest.elements.size() == 3 && std::none_of(digest.elements.begin(), digest.elements.end(),
                                                    [](const RedisReply& e) { return e.is_nil(); });
    // Otherwise the version stays empty, and StaleCopy then reports no copy of this dataset as
    // stale.
    if (whole) d.nas_version = digest.elements[0].str;
  }
  return out;
}

}  // namespace dm
