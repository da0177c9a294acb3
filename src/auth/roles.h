// Role resolution: from role names to the permission map they grant. When
// a permissions file is loaded its roles are the only source; otherwise the
// built-in role table below applies. Role names match exactly.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "auth/permission_manager.h"
#include "auth/user.h"

namespace dm {

// The built-in table: role name to its permissions (each granted).
const std::map<std::string, std::vector<std::string>>& BuiltinRoles();

// The permissions of `roles`, merged in order (a later role's value wins
// for the same name), from `manager` when it has loaded a file, else from
// the built-in table. Unknown roles add nothing.
PermissionMap ResolveRolePermissions(const PermissionManager& manager,
                                     const std::vector<std::string>& roles);

// ResolveRolePermissions against the process-wide manager.
PermissionMap GetRolePermissions(const std::vector<std::string>& roles);

}  // namespace dm
