// PermissionManager maps role names to permission sets read from an
// optional permissions file. The process holds one, made on first use from
// "configs/schema/permissions.yaml" under the working directory; when that
// file cannot be loaded it stays empty and not loaded, and role lookups use
// the built-in role table instead (see roles.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "auth/permission_config.h"
#include "auth/user.h"
#include "common/result.h"

namespace dm {

inline constexpr std::string_view kPermissionsFilePath = "configs/schema/permissions.yaml";

class PermissionManager {
 public:
  // An empty manager that has loaded nothing.
  PermissionManager() = default;

  PermissionManager(const PermissionManager&) = delete;
  PermissionManager& operator=(const PermissionManager&) = delete;

  // A copy of the role's set, every member true; empty when nothing is
  // loaded or the file does not define the role.
  PermissionMap GetRolePermissions(const std::string& role) const;

  // True once a file has been read and resolved. Only changes while the
  // manager is being made, so it is read without the lock.
  bool loaded() const { return loaded_; }

  // The file as read; nullopt in a manager that loaded nothing.
  std::optional<PermissionConfig> config() const;

  // A copy of the group's resolved set (own permissions plus everything
  // inherited); empty for an unknown group. No role lookup consults it.
  PermissionMap GetGroupPermissions(const std::string& group) const;

 private:
  friend Result<std::unique_ptr<PermissionManager>> NewPermissionManager(std::string_view path);

  Status LoadConfig(std::string_view path);

  mutable std::shared_mutex mu_;
  std::optional<PermissionConfig> config_;
  std::map<std::string, std::set<std::string>> role_perms_;
  std::map<std::string, std::set<std::string>> group_perms_;
  bool loaded_ = false;
};

// Loads the permissions file at `path`. Errors read "failed to load
// permissions: failed to read permissions file: ..." or "failed to load
// permissions: failed to parse permissions file: ...".
Result<std::unique_ptr<PermissionManager>> NewPermissionManager(std::string_view path);

// The process-wide manager, made exactly once (also under concurrent first
// calls) from kPermissionsFilePath, or empty when that fails; nothing is
// logged. Never freed.
const PermissionManager& GetGlobalPermissionManager();

}  // namespace dm
