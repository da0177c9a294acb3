// DatasetVersions keeps what tells one version of a dataset from another
// across the fleet, in Redis:
//   "ml:digest:<name>"  hash: the NAS tree's version digest ("digest") and
//                       the stamp it was computed at ("mtime", "size"): a
//                       reader recomputes the digest when either differs,
//                       or when "settled" is "0" (the tree had just
//                       changed).
//   "ml:copies:<name>"  hash: host id -> the version digest of the copy
//                       that host holds (written after its rename, removed
//                       when the copy leaves).
//   "ml:host:<id>"      the host registry's hash; this store reads and
//                       writes only its fields "peer_address",
//                       "peer_port", "data_dir" and "peer_max_uploads",
//                       which tell a peer how to reach the host's copies.
// Dataset names never contain ':', so no family meets another's keys.
// It borrows a Redis client and never opens or closes a connection;
// without a client every read finds nothing and every write does nothing.
// It never logs and never retries; it holds no state of its own and may be
// used from several threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace dm {

class RedisClient;

std::string DigestKey(std::string_view name);   // "ml:digest:" + name
std::string CopiesKey(std::string_view name);   // "ml:copies:" + name
std::string HostKey(std::string_view host_id);  // "ml:host:" + host id

// The NAS tree's digest and the stamp of the tree it was computed from.
struct NasDigest {
  std::string digest;
  std::string mtime;  // the tree's newest change, as the stamp prints it
  int64_t size = 0;   // the tree's bytes
  // False when the tree had changed just before: the digest is the latest
  // version read, but not to be reused under the stamp.
  bool settled = true;
};

// How a peer reaches a host's copies.
struct PeerCard {
  std::string address;  // empty: the host runs its commands locally
  int64_t port = 22;    // its sshd's
  std::string data_dir;  // its ml_data_dir, absolute
  int64_t max_uploads = 2;  // copies it serves at once
};

class DatasetVersions {
 public:
  explicit DatasetVersions(std::shared_ptr<RedisClient> client);

  bool has_client() const { return client_ != nullptr; }

  // The cached digest; nullopt (and no error) when there is none or it is
  // incomplete.
  Result<std::optional<NasDigest>> GetNasDigest(const Context& ctx, std::string_view name);
  Status PutNasDigest(const Context& ctx, std::string_view name, const NasDigest& digest);

  // `host` holds a copy of version `digest` (replacing what it held).
  Status RecordCopy(const Context& ctx, std::string_view name, std::string_view host,
                    std::string_view digest);
  // `host` holds no copy any more.
  Status ForgetCopy(const Context& ctx, std::string_view name, std::string_view host);
  // The same for many names in one pipeline, one status per name.
  std::vector<Status> ForgetCopies(const Context& ctx, const std::vector<std::string>& names,
                                   std::string_view host);
  // Host id -> version digest of every recorded copy.
  Result<std::map<std::string, std::string>> Copies(const Context& ctx, std::string_view name);

  Status PublishPeerCard(const Context& ctx, std::string_view host, const PeerCard& card);
  // nullopt when the host has published no data directory.
  Result<std::optional<PeerCard>> GetPeerCard(const Context& ctx, std::string_view host);

 private:
  std::shared_ptr<RedisClient> client_;
};

}  // namespace dm
