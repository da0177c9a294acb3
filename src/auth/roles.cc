/*
 * Merges the permissions of a list of role names into one map, choosing once per call between a
 * loaded permission manager and the fixed table here, so the two sources are never mixed.
 */
#include "auth/roles.h"

namespace dm {

const std::map<std::string, std::vector<std::string>>& BuiltinRoles() {
  // Allocated once and never freed, so the returned reference stays valid even while other statics
  // are destroyed at exit.
  static const auto* table = new std::map<std::string, std::vector<std::string>>{
      {"admin", {"*"}},
      {"data_scientist", {"jobs:create", "jobs:read", "jobs:update", "data:read", "models:read"}},
      {"data_engineer", {"data:create", "data:read", "data:update", "data:delete"}},
      {"viewer", {"jobs:read", "data:read", "models:read", "metrics:read"}},
      {"operator", {"jobs:read", "jobs:update", "metrics:read", "system:read"}},
  };
  return *table;
}

PermissionMap ResolveRolePermissions(const PermissionManager& manager,
                                     const std::vector<std::string>& roles) {
  PermissionMap out;
  if (manager.loaded()) {
    // A role the loaded manager yields nothing for gets no fallback: the return below skips the
    // built-in table even when `out` is empty.
    for (const std::string& role : roles) {
      for (auto& [name, value] : manager.GetRolePermissions(role)) out[name] = value;
    }
    return out;
  }
  const auto& table = BuiltinRoles();
  for (const std::string& role : roles) {
    auto it = table.find(role);
    if (it == table.end()) continue;
    for (const std::string& name : it->second) out[name] = true;
  }
  return out;
}

PermissionMap GetRolePermissions(const std::vector<std::string>& roles) {
  return ResolveRolePermissions(GetGlobalPermissionManager(), roles);
}

}  // namespace dm
