#include "config/data_config.h"

#include <yaml-cpp/yaml.h>

#include "common/printf.h"
#include "common/secure_file.h"
#include "config/expand_path.h"
#include "config/validation.h"
#include "config/yaml_decode.h"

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

void DecodeTop(const YAML::Node& root, DataConfig& c) {
  yaml::ForEachEntry(root, [&](const std::string& key, const YAML::Node& v) {
    using yaml::AsInt;
    using yaml::AsString;
    if (key == "ml_host")
      c.MLHost = AsString(v);
    else if (key == "ml_user")
      c.MLUser = AsString(v);
    else if (key == "ml_ssh_key")
      c.MLSSHKey = AsString(v);
    else if (key == "ml_port")
      c.MLPort = AsInt(v);
    else if (key == "ml_data_dir")
      c.MLDataDir = AsString(v);
    else if (key == "nas_host")
      c.NASHost = AsString(v);
    else if (key == "nas_user")
      c.NASUser = AsString(v);
    else if (key == "nas_ssh_key")
      c.NASSSHKey = AsString(v);
    else if (key == "nas_port")
      c.NASPort = AsInt(v);
    else if (key == "nas_data_dir")
      c.NASDataDir = AsString(v);
    else if (key == "redis_addr")
      c.RedisAddr = AsString(v);
    else if (key == "redis_password")
      c.RedisPassword = AsString(v);
    else if (key == "redis_db")
      c.RedisDB = AsInt(v);
    else if (key == "auth")
      c.Auth = DecodeAuth(v);
    else if (key == "max_age_hours")
      c.MaxAgeHours = AsInt(v);
    else if (key == "max_size_gb")
      c.MaxSizeGB = AsInt(v);
    else if (key == "cleanup_interval_min")
      c.CleanupInterval = AsInt(v);
    else if (key == "podman_image")
      c.PodmanImage = AsString(v);
    else if (key == "container_workspace")
      c.ContainerWorkspace = AsString(v);
    else if (key == "container_results")
      c.ContainerResults = AsString(v);
    else if (key == "gpu_devices")
      c.GPUDevices = yaml::AsStringList(v);
  });
}

template <typename T>
void Default(T& field, const T& value) {
  if (field == T{}) field = value;
}

}  // namespace

Result<DataConfig> DecodeDataConfig(std::string_view text) {
  DataConfig c;
  try {
    DecodeTop(YAML::Load(std::string(text)), c);
  } catch (const YAML::Exception& e) {
    return Error(e.what(), ErrorKind::kParse);
  } catch (const std::exception& e) {
    return Error(Sprintf("yaml: %s", e.what()), ErrorKind::kParse);
  }
  return c;
}

Result<DataConfig> LoadDataConfig(std::string_view path) {
  Result<std::string> text = SecureFileRead(path);
  if (!text.ok()) return text.error();
  Result<DataConfig> decoded = DecodeDataConfig(*text);
  if (!decoded.ok()) return decoded.error();
  DataConfig& c = *decoded;

  Default<int64_t>(c.MLPort, 22);
  Default<int64_t>(c.NASPort, 22);
  Default<std::string>(c.RedisAddr, "localhost:6379");
  Default<std::string>(c.MLDataDir, c.MLHost.empty() ? "./data/active" : "/data/active");
  Default<std::string>(c.NASDataDir, "/mnt/datasets");
  c.MLDataDir = ExpandPath(c.MLDataDir);
  c.NASDataDir = ExpandPath(c.NASDataDir);
  Default<int64_t>(c.MaxAgeHours, 24);
  Default<int64_t>(c.MaxSizeGB, 100);
  Default<int64_t>(c.CleanupInterval, 60);
  return decoded;
}

Status DataConfig::Validate() const {
  if (MLPort != 0) {
    if (Status s = ValidatePort(MLPort); !s.ok())
      return Errorf("invalid ML SSH port: %w", s.error());
  }
  if (NASPort != 0) {
    if (Status s = ValidatePort(NASPort); !s.ok()) {
      return Errorf("invalid NAS SSH port: %w", s.error());
    }
  }
  if (!RedisAddr.empty()) {
    if (Status s = ValidateRedisAddr(RedisAddr); !s.ok()) {
      return Errorf("invalid Redis configuration: %w", s.error());
    }
  }
  if (MaxAgeHours < 1) return Errorf("max_age_hours must be at least 1, got %d", MaxAgeHours);
  if (MaxSizeGB < 1) return Errorf("max_size_gb must be at least 1, got %d", MaxSizeGB);
  if (CleanupInterval < 1) {
    return Errorf("cleanup_interval must be at least 1, got %d", CleanupInterval);
  }
  return OkStatus();
}

}  // namespace dm
