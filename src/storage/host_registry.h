// HostRegistry is the fleet's shared picture in Redis: what each ML host
// reports of itself and which hosts hold which datasets.
//
//   ml:host:<host-id>      hash, one per host (HostRecord's fields), written
//                          by the host's daemon every 30 s and by each of its
//                          CLI runs that lists, fetches or cleans; it expires
//                          three periods after its last write, so a host that
//                          stops reporting leaves the picture
//   ml:locations:<dataset> set of the host ids holding a complete, verified
//                          copy: a host adds itself after the rename,
//                          removes itself when its copy is archived, and
//                          its listings reconcile its own entries with its
//                          disk
//
// Host ids and dataset names never contain ':' of their own concern: the
// key is the prefix followed by the id or name as given. The registry
// borrows a Redis client, never logs and never retries; without a client
// every call does nothing and succeeds (reads return nothing). It holds no
// state of its own: safe from any thread. This is the read API of the
// fleet view (the fleet and locate commands, their HTTP routes, status
// pages).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "common/time.h"

namespace dm {

class RedisClient;

inline constexpr Duration kHostReportPeriod = std::chrono::seconds(30);

// One host as it last reported itself.
struct HostRecord {
  std::string host_id;
  int64_t free_bytes = 0;      // free on the ML data directory's file system
  int64_t used_bytes = 0;      // the datasets' sizes
  int64_t budget_bytes = 0;    // max_size_gb
  int64_t datasets = 0;        // datasets in the ML data directory
  int64_t held = 0;            // of them, held by a job on this host
  int64_t incoming_bytes = 0;  // partial copies under .incoming
  std::string version;         // the program's version
  std::string http_addr;       // host:port the daemon serves, empty when none
  Time last_seen{};            // when the host wrote the record
};

std::string HostRecordKey(std::string_view host_id);  // "ml:host:" + id
std::string LocationsKey(std::string_view dataset);   // "ml:locations:" + name

class HostRegistry {
 public:
  explicit HostRegistry(std::shared_ptr<RedisClient> client);

  bool has_client() const { return client_ != nullptr; }

  // HSET of every field (last_seen as RFC 3339 UTC) and an expiry of three
  // `period`s, in one round trip. An empty http_addr is not written: only
  // the daemon knows it, and a CLI run beside it leaves it as it is.
  Status Report(const Context& ctx, const HostRecord& record, Duration period = kHostReportPeriod);
  // Drops the http_addr field (the daemon's server stopped).
  Status ClearHTTPAddr(const Context& ctx, std::string_view host_id);
  // Every host record, by host id.
  Result<std::vector<HostRecord>> Hosts(const Context& ctx);

  // The hosts holding `dataset`, by host id.
  Result<std::vector<std::string>> Locate(const Context& ctx, std::string_view dataset);
  Status AddLocation(const Context& ctx, std::string_view dataset, std::string_view host_id);
  // Removes `host_id` from the locations of each of `datasets`.
  Status RemoveLocations(const Context& ctx, const std::vector<std::string>& datasets,
                         std::string_view host_id);
  // Makes the locations agree with the host's disk: the host is added to
  // each of `present` and removed from every other dataset's locations.
  Status Reconcile(const Context& ctx, std::string_view host_id,
                   const std::vector<std::string>& present);

 private:
  std::shared_ptr<RedisClient> client_;
};

}  // namespace dm
