// The `auth` section of the configuration file: whether API keys are
// checked, and one entry per user with the SHA-256 digest of its key.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace dm {

using Username = std::string;
using APIKeyHash = std::string;

struct APIKeyEntry {
  APIKeyHash hash;
  bool admin = false;
  std::vector<std::string> roles;
  // Explicit grants (true) and refusals (false); they win over roles.
  std::map<std::string, bool> permissions;

  bool operator==(const APIKeyEntry&) const = default;
};

struct AuthConfig {
  bool enabled = false;
  std::map<Username, APIKeyEntry> api_keys;

  bool operator==(const AuthConfig&) const = default;
};

}  // namespace dm
