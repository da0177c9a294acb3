#include "config/data_config.h"

#include <yaml-cpp/yaml.h>

#include <string_view>
#include <utility>

#include "common/nearest_word.h"
#include "common/path.h"
#include "common/printf.h"
#include "common/secure_file.h"
#include "config/expand_path.h"
#include "config/host_id.h"
#include "config/validate_sentinels.h"
#include "config/validation.h"
#include "config/yaml_decode.h"
#include "logging/logger.h"

namespace dm {
namespace {

APIKeyEntry DecodeAPIKeyEntry(const YAML::Node& node) {
  APIKeyEntry entry;
  yaml::ForEachEntry(node, [&](const std::string& key, const YAML::Node& v) {
    if (key == "hash") {
      entry.hash = yaml::AsString(v);
    } else if (key == "admin") {
      entry.admin = yaml::AsBool(v);
    } else if (key == "roles") {
      entry.roles = yaml::AsStringList(v);
    } else if (key == "permissions") {
      yaml::ForEachEntry(v, [&](const std::string& name, const YAML::Node& granted) {
        entry.permissions[name] = yaml::AsBool(granted);
      });
    }
  });
  return entry;
}

AuthConfig DecodeAuth(const YAML::Node& node) {
  AuthConfig auth;
  yaml::ForEachEntry(node, [&](const std::string& key, const YAML::Node& v) {
    if (key == "enabled") {
      auth.enabled = yaml::AsBool(v);
    } else if (key == "api_keys") {
      yaml::ForEachEntry(v, [&](const std::string& user, const YAML::Node& entry) {
        auth.api_keys[user] = DecodeAPIKeyEntry(entry);
      });
    }
  });
  return auth;
}

constexpr std::pair<std::string_view, std::string DataConfig::*> kTextKeys[] = {
    {"ml_host", &DataConfig::MLHost},
    {"ml_user", &DataConfig::MLUser},
    {"ml_ssh_key", &DataConfig::MLSSHKey},
    {"ml_data_dir", &DataConfig::MLDataDir},
    {"host_id", &DataConfig::HostID},
    {"archive_dir", &DataConfig::ArchiveDir},
    {"nas_host", &DataConfig::NASHost},
    {"nas_user", &DataConfig::NASUser},
    {"nas_ssh_key", &DataConfig::NASSSHKey},
    {"nas_data_dir", &DataConfig::NASDataDir},
    {"known_hosts_file", &DataConfig::KnownHostsFile},
    {"redis_addr", &DataConfig::RedisAddr},
    {"redis_password", &DataConfig::RedisPassword},
    {"redis_master_name", &DataConfig::RedisMasterName},
    {"redis_sentinel_password", &DataConfig::RedisSentinelPassword},
    {"podman_image", &DataConfig::PodmanImage},
    {"container_workspace", &DataConfig::ContainerWorkspace},
    {"container_results", &DataConfig::ContainerResults},
    {"http_listen", &DataConfig::HTTPListen},
    {"peer_user", &DataConfig::PeerUser},
    {"peer_address", &DataConfig::PeerAddress},
    {"log_level", &DataConfig::MinLogLevel},
};

constexpr std::pair<std::string_view, int64_t DataConfig::*> kIntKeys[] = {
    {"ml_port", &DataConfig::MLPort},
    {"nas_port", &DataConfig::NASPort},
    {"redis_db", &DataConfig::RedisDB},
    {"max_age_hours", &DataConfig::MaxAgeHours},
    {"max_size_gb", &DataConfig::MaxSizeGB},
    {"cleanup_interval_min", &DataConfig::CleanupInterval},
    {"cleanup_interval_seconds", &DataConfig::CleanupIntervalSeconds},
    {"hold_hours", &DataConfig::HoldHours},
    {"http_fetch_workers", &DataConfig::HTTPFetchWorkers},
    {"nas_max_transfers", &DataConfig::NASMaxTransfers},
    {"nas_transfer_lease_seconds", &DataConfig::NASTransferLeaseSeconds},
    {"reclaim_interval_seconds", &DataConfig::ReclaimIntervalSeconds},
    {"transfer_streams", &DataConfig::TransferStreams},
    {"fetch_parallel", &DataConfig::FetchParallel},
    {"peer_max_uploads", &DataConfig::PeerMaxUploads},
};

// Keys whose values are no plain text or integer: how each is decoded and
// whether two records hold the same value for it.
struct OtherKey {
  std::string_view name;
  void (*decode)(DataConfig&, const YAML::Node&);
  bool (*same)(const DataConfig&, const DataConfig&);
};
constexpr OtherKey kOtherKeys[] = {
    {"auth", [](DataConfig& c, const YAML::Node& v) { c.Auth = DecodeAuth(v); },
     [](const DataConfig& a, const DataConfig& b) { return a.Auth == b.Auth; }},
    {"verify_checksums",
     [](DataConfig& c, const YAML::Node& v) { c.VerifyChecksums = yaml::AsBool(v); },
     [](const DataConfig& a, const DataConfig& b) {
       return a.VerifyChecksums == b.VerifyChecksums;
     }},
    {"rsync_compress",
     [](DataConfig& c, const YAML::Node& v) { c.RsyncCompress = v.IsNull() || yaml::AsBool(v); },
     [](const DataConfig& a, const DataConfig& b) { return a.RsyncCompress == b.RsyncCompress; }},
    {"peer_fetch", [](DataConfig& c, const YAML::Node& v) { c.PeerFetch = yaml::AsBool(v); },
     [](const DataConfig& a, const DataConfig& b) { return a.PeerFetch == b.PeerFetch; }},
    {"gpu_devices",
     [](DataConfig& c, const YAML::Node& v) { c.GPUDevices = yaml::AsStringList(v); },
     [](const DataConfig& a, const DataConfig& b) { return a.GPUDevices == b.GPUDevices; }},
    {"redis_sentinels",
     [](DataConfig& c, const YAML::Node& v) { c.RedisSentinels = yaml::AsStringList(v); },
     [](const DataConfig& a, const DataConfig& b) { return a.RedisSentinels == b.RedisSentinels; }},
    {"hold_release_statuses",
     [](DataConfig& c, const YAML::Node& v) { c.HoldReleaseStatuses = yaml::AsStringList(v); },
     [](const DataConfig& a, const DataConfig& b) {
       return a.HoldReleaseStatuses == b.HoldReleaseStatuses;
     }},
};

// False for a key the record does not know.
bool DecodeKey(DataConfig& c, std::string_view key, const YAML::Node& v) {
  for (const auto& [name, field] : kTextKeys) {
    if (key == name) {
      c.*field = yaml::AsString(v);
      return true;
    }
  }
  for (const auto& [name, field] : kIntKeys) {
    if (key == name) {
      c.*field = yaml::AsInt(v);
      return true;
    }
  }
  for (const OtherKey& other : kOtherKeys) {
    if (key == other.name) {
      other.decode(c, v);
      return true;
    }
  }
  return false;
}

// An archive inside the ML data directory must sit in a hidden entry of
// it, or the listing would show it as a dataset and the cleanup archive it
// into itself; the fetch's staging folder is no archive either.
Status ValidateArchiveDir(const DataConfig& c) {
  if (c.ArchiveDir.empty() || c.MLDataDir.empty()) return OkStatus();
  const std::string ml = CleanPath(c.MLDataDir);
  const std::string archive = CleanPath(c.ArchiveDir);
  const std::string prefix = ml == "/" ? ml : ml + "/";
  if (archive == ml) return Errorf("archive_dir must not be ml_data_dir: %s", archive);
  if (archive.rfind(prefix, 0) != 0) return OkStatus();
  const std::string rest = archive.substr(prefix.size());
  const std::string first = rest.substr(0, rest.find('/'));
  if (first.empty() || first[0] != '.' || first == ".incoming") {
    return Errorf(
        "archive_dir inside ml_data_dir must be in a hidden folder of it other than .incoming: %s",
        archive);
  }
  return OkStatus();
}

// The most copies (or datasets) at once that a fetch runs.
constexpr int64_t kMaxParallel = 64;
constexpr int64_t kMaxReclaimIntervalSeconds = 86400;

template <typename T>
void Default(T& field, const T& value) {
  if (field == T{}) field = value;
}

}  // namespace

const std::vector<std::string_view>& KnownConfigKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const auto& entry : kTextKeys) out.push_back(entry.first);
    for (const auto& entry : kIntKeys) out.push_back(entry.first);
    for (const OtherKey& entry : kOtherKeys) out.push_back(entry.name);
    return out;
  }();
  return keys;
}

Result<DataConfig> DecodeDataConfig(std::string_view text, std::vector<std::string>* unknown_keys) {
  DataConfig c;
  try {
    yaml::ForEachEntry(YAML::Load(std::string(text)),
                       [&](const std::string& key, const YAML::Node& v) {
                         if (!DecodeKey(c, key, v) && unknown_keys != nullptr) {
                           unknown_keys->push_back(key);
                         }
                       });
  } catch (const YAML::Exception& e) {
    return Error(e.what(), ErrorKind::kParse);
  } catch (const std::exception& e) {
    return Error(Sprintf("yaml: %s", e.what()), ErrorKind::kParse);
  }
  return c;
}

Result<DataConfig> LoadDataConfig(std::string_view path, std::vector<std::string>* unknown_keys) {
  Result<std::string> text = SecureFileRead(path, kMaxConfigFileBytes);
  if (!text.ok()) return text.error();
  Result<DataConfig> decoded = DecodeDataConfig(*text, unknown_keys);
  if (!decoded.ok()) return decoded.error();
  DataConfig& c = *decoded;

  Default<int64_t>(c.MLPort, 22);
  Default<int64_t>(c.NASPort, 22);
  Default<std::string>(c.RedisAddr, "localhost:6379");
  Default<std::string>(c.MLDataDir, c.MLHost.empty() ? "./data/active" : "/data/active");
  Default<std::string>(c.NASDataDir, "/mnt/datasets");
  Default<std::string>(c.KnownHostsFile, "~/.ssh/known_hosts");
  c.MLDataDir = ExpandPath(c.MLDataDir);
  c.NASDataDir = ExpandPath(c.NASDataDir);
  c.ArchiveDir = c.ArchiveDir.empty() ? ArchiveDirOf(c) : ExpandPath(c.ArchiveDir);
  c.HostID = HostIDOf(c);
  Default<int64_t>(c.MaxAgeHours, 24);
  Default<int64_t>(c.MaxSizeGB, 100);
  Default<int64_t>(c.CleanupInterval, 60);
  Default<int64_t>(c.HoldHours, 24);
  Default<std::vector<std::string>>(c.HoldReleaseStatuses, DefaultHoldReleaseStatuses());
  Default<int64_t>(c.HTTPFetchWorkers, 2);
  Default<int64_t>(c.NASTransferLeaseSeconds, 30);
  Default<int64_t>(c.ReclaimIntervalSeconds, 60);
  Default<int64_t>(c.TransferStreams, 8);
  Default<int64_t>(c.FetchParallel, 2);
  Default<std::string>(c.PeerAddress, c.MLHost);
  Default<int64_t>(c.PeerMaxUploads, 2);
  return decoded;
}

Status DataConfig::Validate() const {
  // A data directory that is the root (say "$UNSET/" expanded) would list
  // the system's directories as datasets, and a cleanup would move them.
  if (CleanPath(MLDataDir) == "/") {
    return Errorf("ml_data_dir must not be the root directory, got %q", MLDataDir);
  }
  if (CleanPath(NASDataDir) == "/") {
    return Errorf("nas_data_dir must not be the root directory, got %q", NASDataDir);
  }
  // An archive at the root would put stamp folders beside the system's.
  if (!ArchiveDir.empty() && CleanPath(ArchiveDir) == "/") {
    return Errorf("archive_dir must not be the root directory, got %q", ArchiveDir);
  }
  if (MLPort != 0) {
    if (Status s = ValidatePort(MLPort); !s.ok())
      return Errorf("invalid ML SSH port: %w", s.error());
  }
  if (NASPort != 0) {
    if (Status s = ValidatePort(NASPort); !s.ok()) {
      return Errorf("invalid NAS SSH port: %w", s.error());
    }
  }
  if (!RedisSentinels.empty() || !RedisMasterName.empty()) {
    // With sentinels the address is not used, so it is not checked either.
    if (Status s = ValidateRedisSentinels(RedisSentinels, RedisMasterName); !s.ok()) {
      return Errorf("invalid Redis configuration: %w", s.error());
    }
  } else if (!RedisAddr.empty()) {
    if (Status s = ValidateRedisAddr(RedisAddr); !s.ok()) {
      return Errorf("invalid Redis configuration: %w", s.error());
    }
  }
  if (MaxAgeHours < 1) return Errorf("max_age_hours must be at least 1, got %d", MaxAgeHours);
  if (MaxSizeGB < 1) return Errorf("max_size_gb must be at least 1, got %d", MaxSizeGB);
  if (CleanupInterval < 1) {
    return Errorf("cleanup_interval must be at least 1, got %d", CleanupInterval);
  }
  if (CleanupIntervalSeconds < 0) {
    return Errorf("cleanup_interval_seconds must be 0 (unset) or more, got %d",
                  CleanupIntervalSeconds);
  }
  if (HoldHours < 0) return Errorf("hold_hours must be at least 1, got %d", HoldHours);
  if (!MinLogLevel.empty()) {
    if (Result<LogLevel> level = ParseLogLevel(MinLogLevel); !level.ok()) {
      return Errorf("invalid log_level: %w", level.error());
    }
  }
  if (!HTTPListen.empty()) {
    if (Result<ListenAddr> a = ParseListenAddr(HTTPListen); !a.ok()) {
      return Errorf("invalid HTTP listen address: %w", a.error());
    }
  }
  if (HTTPFetchWorkers < 0) {
    return Errorf("http_fetch_workers must be at least 1, got %d", HTTPFetchWorkers);
  }
  if (NASMaxTransfers < 0) {
    return Errorf("nas_max_transfers must be 0 (no cap) or more, got %d", NASMaxTransfers);
  }
  if (NASTransferLeaseSeconds < 0) {
    return Errorf("nas_transfer_lease_seconds must be at least 1, got %d", NASTransferLeaseSeconds);
  }
  if (ReclaimIntervalSeconds < 0 || ReclaimIntervalSeconds > kMaxReclaimIntervalSeconds) {
    return Errorf("reclaim_interval_seconds must be between 1 and %d, got %d",
                  kMaxReclaimIntervalSeconds, ReclaimIntervalSeconds);
  }
  for (const auto& [key, value] :
       {std::pair<const char*, int64_t>{"transfer_streams", TransferStreams},
        {"fetch_parallel", FetchParallel}}) {
    if (value < 0 || value > kMaxParallel) {
      return Errorf("%s must be between 1 and %d, got %d", key, kMaxParallel, value);
    }
  }
  if (PeerMaxUploads < 0) {
    return Errorf("peer_max_uploads must be at least 1, got %d", PeerMaxUploads);
  }
  if (Status s = ValidateArchiveDir(*this); !s.ok()) return s;
  return OkStatus();
}

std::vector<std::string_view> ChangedConfigKeys(const DataConfig& a, const DataConfig& b) {
  std::vector<std::string_view> out;
  for (const auto& [name, field] : kTextKeys) {
    if (a.*field != b.*field) out.push_back(name);
  }
  for (const auto& [name, field] : kIntKeys) {
    if (a.*field != b.*field) out.push_back(name);
  }
  for (const OtherKey& other : kOtherKeys) {
    if (!other.same(a, b)) out.push_back(other.name);
  }
  return out;
}

std::vector<std::string> ConfigKeyTypoWarnings(const std::vector<std::string>& unknown_keys) {
  std::vector<std::string> out;
  for (const std::string& key : unknown_keys) {
    if (std::optional<std::string> near = NearestWord(key, KnownConfigKeys(), 2)) {
      out.push_back(Sprintf("unknown configuration key %s (did you mean %s?)", key, *near));
    }
  }
  return out;
}

std::string ArchiveDirOf(const DataConfig& config) {
  if (!config.ArchiveDir.empty()) return CleanPath(config.ArchiveDir);
  return JoinPath(config.MLDataDir, ".archive");
}

}  // namespace dm
