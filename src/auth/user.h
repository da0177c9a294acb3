// User is the authenticated principal: a name, an administrator flag, the
// roles it was configured with and the effective permission map built from
// its API-key entry. A permission name is colon-separated segments
// ("jobs:create"); "*" stands for every permission. A User is built once
// and then only read, so it needs no lock.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace dm {

using PermissionMap = std::map<std::string, bool>;

// The outcome of asking about one permission.
struct PermissionCheckResult {
  bool allowed = false;
  std::string permission;
  std::string user;
  std::vector<std::string> roles;    // the user's roles; JSON null when empty
  std::vector<std::string> missing;  // the asked name when denied; omitted from JSON when empty
};

struct User {
  std::string name;
  bool admin = false;
  std::vector<std::string> roles;  // JSON null when empty
  // Absent for a user with no map at all (JSON null); it then holds no grant.
  std::optional<PermissionMap> permissions;

  // Granted by "*" true, by the name itself true, or by any true-valued
  // proper prefix of whole segments ("jobs" grants "jobs:create"). Held
  // names are never patterns, and a false value never blocks a grant.
  bool HasPermission(const std::string& permission) const;

  bool HasRole(const std::string& role) const;

  // One result per name, in order.
  std::vector<PermissionCheckResult> CheckMultiplePermissions(
      const std::vector<std::string>& permissions) const;

  // {"*"} when "*" is granted; otherwise every name in the map, whatever
  // its value.
  std::vector<std::string> GetEffectivePermissions() const;
};

// JSON with the keys in field order: "name", "admin", "roles",
// "permissions".
nlohmann::ordered_json ToJson(const User& user);

// JSON with the keys in field order: "allowed", "permission", "user",
// "roles", then "missing" only when it is not empty.
nlohmann::ordered_json ToJson(const PermissionCheckResult& result);

}  // namespace dm
