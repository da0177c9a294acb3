// Fleet builds many ML servers around one NAS and one Redis out of network
// namespaces, for the fleet tests and the fleet benchmark (it needs root):
//
//   hub    a namespace with a bridge (10.77.0.1/24) and the Redis server
//          on 10.77.0.1:6379
//   nas    a namespace on the bridge (10.77.0.2) with an sshd on port 2222;
//          its link's sending side is shaped by tc to `nas_rate`
//   ml<i>  N namespaces on the bridge (10.77.0.<10+i>), each with an sshd
//          on 127.0.0.1:2222 inside it and on its bridge address
//          10.77.0.<10+i>:2222, and a data directory of its own; its
//          link's sending side is shaped to `ml_rate` when one is given
//
// Each ML host has a client key of its own, given to the rsync of its SSH
// sessions through RSYNC_RSH (ml_ssh_command) with a known_hosts file that
// names the NAS and every peer on its bridge address. The NAS authorizes
// every host's key, and each ML sshd the keys of its peers (as peer_user),
// so a host's rsync reaches the NAS and its peers alike, as a fleet whose
// servers share one set-up would. SetPeerCredentials takes a host's key off
// its peers (the NAS keeps it).
//
// Every address lives inside the namespaces the fixture creates. Their
// names begin with "dmf<pid>x<k>-", so parallel runs never meet; the
// destructor kills every process left in them and deletes them, and Start
// first removes what runs of processes that no longer exist left behind.
// The directories (NAS data, ML data per host, configurations) lie in one
// temporary directory, removed with the fleet.
//
//   auto fleet = Fleet::Start({.ml_hosts = 4, .nas_rate = "200mbit"});
//   // run a program on ML host 2, e.g. the data_manager with its config:
//   std::vector<std::string> argv = (*fleet)->In(2, {binary, "--config", cfg, "list"});
//
// Not thread-safe; one thread drives a fleet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "redis_fixture/redis_server.h"
#include "sshd_fixture.h"

namespace dm {

struct FleetOptions {
  int ml_hosts = 4;
  // tc rate of the NAS link (what the NAS sends), e.g. "200mbit".
  std::string nas_rate = "200mbit";
  // tc rate of each ML host's link (what it sends, to its peers among
  // others), e.g. "1gbit"; empty: not shaped.
  std::string ml_rate;
};

class Fleet {
 public:
  // Empty when this process may build a fleet (root, ip and tc present);
  // else the reason to skip.
  static std::string UnavailableReason();
  static Result<std::unique_ptr<Fleet>> Start(const FleetOptions& options);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  int size() const { return static_cast<int>(ml_.size()); }
  const std::string& hub_ns() const { return hub_; }
  const std::string& nas_ns() const { return nas_ns_; }
  std::string ml_ns(int i) const;
  std::string nas_ip() const { return "10.77.0.2"; }
  std::string ml_ip(int i) const;

  RedisServer& redis() { return *redis_; }
  SshdServer& nas_sshd() { return *nas_sshd_; }
  SshdServer& ml_sshd(int i) { return *ml_.at(static_cast<size_t>(i)); }

  // The fleet's temporary directory, the NAS data directory in it, and the
  // data directory of ML host i.
  const std::string& dir() const { return dir_; }
  std::string nas_data_dir() const { return dir_ + "/nas"; }
  std::string ml_data_dir(int i) const;

  // Writes <dir>/ml<i>.yaml (mode 0600) for a data_manager on ML host i
  // (it runs in that host's namespace): SSH to its own sshd and to the
  // NAS, the data directories, the Redis, host_id "ml<i>", peer_address
  // (its bridge address) and peer_user, then `extra` (more YAML, which
  // must not repeat those keys).
  // Returns the path.
  std::string WriteConfig(int i, const std::string& extra = "") const;

  // argv run inside ML host i's namespace (through `ip netns exec`).
  std::vector<std::string> In(int i, std::vector<std::string> argv) const;
  static std::vector<std::string> InNamespace(const std::string& ns, std::vector<std::string> argv);

  // The account peers log in as (peer_user), and the ssh command line of
  // ML host i's sessions (their RSYNC_RSH): its own key and known_hosts,
  // batch mode, port 2222. From inside host i's namespace,
  //   rsync -a -e "<ml_ssh_command(i)>" <peer_user>@<ml_ip(j)>:<dir>/ <dst>/
  // copies from peer j, and nas_sshd().user()@nas_ip() reaches the NAS.
  std::string peer_user() const { return "root"; }
  std::string ml_ssh_command(int i) const;
  // Grants or takes away ML host i's key at every peer's sshd (their
  // authorized_keys are read per connection, so it counts from the next
  // login on): without, its pulls from peers are refused ("Permission
  // denied") while it still reaches the NAS.
  Status SetPeerCredentials(int i, bool granted);

  // Takes ML host i's link down or up again (`ip link set eth0 down|up` in
  // its namespace): it reaches neither the NAS nor Redis meanwhile.
  Status SetLink(int i, bool up);

  // The rsync processes serving copies at the NAS now (rsync --server
  // --sender below the NAS sshd).
  int CopiesAtNas() const;
  // The same at ML host i's sshd: the uploads it serves to peers now, and
  // their pids.
  int UploadsAt(int i) const;
  std::vector<pid_t> Uploaders(int i) const;
  // UploadsAt of every host, from one look at the processes.
  std::vector<int> UploadsAtEach() const;
  // Bytes the NAS has sent so far, counted where they leave the NAS
  // namespace (its eth0's tx_bytes, headers included). The NAS sshd and
  // what it runs are the only senders there, and the counter keeps the
  // bytes of connections that have closed, so the difference across a run
  // is what the NAS sshd sent in it (plus its TCP acknowledgements and
  // ARP, a fraction of a percent of a copy).
  Result<int64_t> NasSentBytes() const;

 private:
  Fleet() = default;
  Status Build(const FleetOptions& options);
  Status Ip(const std::vector<std::string>& args);
  std::string ClientKey(int i) const;
  std::string AuthorizedKeysFile(int i) const;
  Status WritePeerAuthorizedKeys(int i);

  std::string prefix_;
  std::string hub_, nas_ns_;
  std::vector<std::string> namespaces_;  // every namespace made, hub last
  std::string dir_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<SshdServer> nas_sshd_;
  std::vector<std::unique_ptr<SshdServer>> ml_;
  std::vector<bool> peer_credentials_;  // per host: its key at its peers
};

// Deletes the namespaces named "dmf<pid>x..." of processes that no longer
// exist, killing what still runs in them.
void RemoveStaleFleets();

}  // namespace dm
