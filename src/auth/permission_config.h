// PermissionConfig is the permissions file as read: role and group
// definitions plus the `hierarchy` and `defaults` sections, which are kept
// with the file but drive no lookup. Every key is optional and unknown keys
// are ignored; a value of the wrong YAML kind fails the whole file.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace dm {

struct RoleDefinition {
  std::string description;
  std::vector<std::string> permissions;
};

struct GroupDefinition {
  std::string description;
  std::vector<std::string> inherits;  // role or group names
  std::vector<std::string> permissions;
};

struct HierarchyEntry {
  // Each value kept as its YAML text, whatever its kind.
  std::map<std::string, std::string> children;
  std::map<std::string, std::string> special;
};

struct PermissionDefaults {
  std::string new_user_role;
  std::vector<std::string> admin_users;
};

struct PermissionConfig {
  std::map<std::string, RoleDefinition> roles;
  std::map<std::string, GroupDefinition> groups;
  std::map<std::string, HierarchyEntry> hierarchy;
  PermissionDefaults defaults;
};

// Decodes the YAML text of a permissions file. An empty document is an
// empty configuration.
Result<PermissionConfig> ParsePermissionConfig(std::string_view yaml);

}  // namespace dm
