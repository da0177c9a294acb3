// DataConfig is the program's configuration, decoded from one YAML file.
// It is loaded once at start-up (LoadDataConfig), checked (Validate) and
// read-only afterwards. Defaults replace missing keys and keys given with
// the zero value (0 or ""), so those values cannot be configured for keys
// that have a default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/auth_config.h"

namespace dm {

struct DataConfig {
  // ML server (training host); an empty host runs its commands locally.
  std::string MLHost;     // ml_host
  std::string MLUser;     // ml_user
  std::string MLSSHKey;   // ml_ssh_key, expanded when the key is loaded
  int64_t MLPort = 0;     // ml_port, default 22
  std::string MLDataDir;  // ml_data_dir, default /data/active (./data/active locally)
  // host_id: this ML server's name among the hosts sharing the Redis (its
  // holds are its own). Resolved at load: default ml_host, or the local
  // host name in local mode (see HostIDOf).
  std::string HostID;
  // archive_dir, default <ml_data_dir>/.archive; may lie on another file
  // system. Empty means the default (see ArchiveDirOf).
  std::string ArchiveDir;

  // NAS (dataset storage).
  std::string NASHost;     // nas_host
  std::string NASUser;     // nas_user
  std::string NASSSHKey;   // nas_ssh_key
  int64_t NASPort = 0;     // nas_port, default 22
  std::string NASDataDir;  // nas_data_dir, default /mnt/datasets

  // The known_hosts file both SSH clients check the ML server's and the
  // NAS's host keys against; expanded when it is read.
  std::string KnownHostsFile;  // known_hosts_file, default ~/.ssh/known_hosts

  // Redis shared with the job system.
  std::string RedisAddr;      // redis_addr, default localhost:6379
  std::string RedisPassword;  // redis_password
  int64_t RedisDB = 0;        // redis_db
  // Redis behind Sentinel: when sentinels are listed, the master is asked
  // of them by name and RedisAddr is not used.
  std::vector<std::string> RedisSentinels;  // redis_sentinels, host:port each
  std::string RedisMasterName;              // redis_master_name
  std::string RedisSentinelPassword;        // redis_sentinel_password

  AuthConfig Auth;  // auth

  // Retention.
  int64_t MaxAgeHours = 0;      // max_age_hours, default 24
  int64_t MaxSizeGB = 0;        // max_size_gb, default 100
  int64_t CleanupInterval = 0;  // cleanup_interval_min (minutes), default 60
  // When above zero, the period in seconds, in place of
  // cleanup_interval_min (a short soak or a test's daemon; 0: unset).
  int64_t CleanupIntervalSeconds = 0;  // cleanup_interval_seconds
  // Holds: a fetch holds its dataset for hold_hours (fetching again
  // renews it), until a release, or until the job's status hash
  // ml:status:<job> holds one of hold_release_statuses.
  int64_t HoldHours = 0;                         // hold_hours, default 24
  std::vector<std::string> HoldReleaseStatuses;  // hold_release_statuses, see below

  // The structured logger's minimum level: debug, info, warn or error.
  // Empty: LOG_LEVEL, else info. The daemon takes a new one on SIGHUP.
  std::string MinLogLevel;  // log_level

  // The daemon's HTTP server (metrics, health, JSON API).
  std::string HTTPListen;        // http_listen, host:port; empty: no server
  int64_t HTTPFetchWorkers = 0;  // http_fetch_workers, default 2

  // Fetch: compare file contents too, not only the file list and sizes,
  // when checking a staged copy against the NAS before it is renamed.
  bool VerifyChecksums = false;  // verify_checksums
  // Compress the rsync pull (rsync -z); worth it on a slow link only.
  bool RsyncCompress = true;  // rsync_compress
  // Copies at once for one dataset (default 4; 1 copies as one cp or
  // rsync), and datasets at once for one fetch command (default 2); 0
  // means 1 where no default was applied.
  int64_t TransferStreams = 0;  // transfer_streams
  int64_t FetchParallel = 0;    // fetch_parallel

  // Fleet: hosts on one Redis share a cap on the copies one NAS (nas_host
  // and nas_data_dir) serves at once; 0, the default, is no cap. A copy's
  // slot is a lease renewed while it runs, freed within the lease when the
  // copy dies.
  int64_t NASMaxTransfers = 0;          // nas_max_transfers
  int64_t NASTransferLeaseSeconds = 0;  // nas_transfer_lease_seconds, default 30
  // Fleet: the period of the lease-reclamation pass, one per Redis however
  // many daemons share it (from 1 s to a day; 0 where no default was
  // applied is the default).
  int64_t ReclaimIntervalSeconds = 0;  // reclaim_interval_seconds, default 60

  // Fleet: with peer_fetch a fetch copies a dataset from another ML server
  // that holds the current version before it reads the NAS. It reaches a
  // peer over SSH as peer_user with the credentials it uses for the NAS; a
  // host publishes peer_address (default ml_host; empty: peers on the same
  // machine copy from its data directory) and serves at most
  // peer_max_uploads (default 2) such copies at once.
  bool PeerFetch = false;      // peer_fetch
  std::string PeerUser;        // peer_user
  std::string PeerAddress;     // peer_address, default ml_host
  int64_t PeerMaxUploads = 0;  // peer_max_uploads, default 2

  // Decoded and type-checked for the wider job system; unused here.
  std::string PodmanImage;              // podman_image
  std::string ContainerWorkspace;       // container_workspace
  std::string ContainerResults;         // container_results
  std::vector<std::string> GPUDevices;  // gpu_devices

  // The first problem with the data directories (neither may be the root
  // directory), the ports, the Redis address (host:port, or a Redis URL
  // checked as the client parses it; a password in it is shown as "***"),
  // or the sentinel settings, the retention values, the HTTP settings or
  // the archive directory, in that order.
  Status Validate() const;
};

// The default hold_release_statuses: the job system's terminal statuses.
inline const std::vector<std::string>& DefaultHoldReleaseStatuses() {
  static const std::vector<std::string> statuses = {"completed", "failed", "cancelled"};
  return statuses;
}

// The archive directory in use: archive_dir, or <ml_data_dir>/.archive.
std::string ArchiveDirOf(const DataConfig& config);

// The largest configuration file LoadDataConfig reads.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

// Reads `path` with SecureFileRead (a regular file of at most
// kMaxConfigFileBytes; a fifo, a device or a larger file fails the load
// without being read through), decodes it, fills the defaults and
// expands ml_data_dir, nas_data_dir and archive_dir with ExpandPath. Unknown keys are
// ignored; a YAML null reads as the zero value; a value of the wrong type
// fails with the YAML reader's message, which names the line. An empty or
// comments-only file is an empty document. The top-level keys the record
// does not know are appended to `unknown_keys` when given, in file order.
Result<DataConfig> LoadDataConfig(std::string_view path,
                                  std::vector<std::string>* unknown_keys = nullptr);

// Decodes configuration text as LoadDataConfig does, without the defaults
// and the path expansion.
Result<DataConfig> DecodeDataConfig(std::string_view yaml,
                                    std::vector<std::string>* unknown_keys = nullptr);

// Every top-level key the decoder reads, from its own tables: a key added
// there is known here too.
const std::vector<std::string_view>& KnownConfigKeys();

// The keys whose values differ between `a` and `b`, in the decoder's
// order.
std::vector<std::string_view> ChangedConfigKeys(const DataConfig& a, const DataConfig& b);

// A warning line for each unknown key within edit distance 2 of a known
// one: "unknown configuration key max_age_hour (did you mean
// max_age_hours?)". Other unknown keys get none: the file may be shared
// with other programs that read keys of their own.
std::vector<std::string> ConfigKeyTypoWarnings(const std::vector<std::string>& unknown_keys);

}  // namespace dm
