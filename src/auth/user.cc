/*
 * Answers permission and role questions about a User and renders the answers as JSON.
 * HasPermission makes the decision, and CheckMultiplePermissions wraps it with the context a
 * caller reports back. The admin flag is only printed here: no check consults it, so an
 * administrator needs a "*" entry like any other user.
 */
#include "auth/user.h"

#include <algorithm>

namespace dm {

namespace {

// A missing name and a name held as false give the same answer. The lookup uses find because
// operator[] would insert and does not work on a const map.
bool Granted(const PermissionMap& perms, const std::string& name) {
  auto it = perms.find(name);
  return it != perms.end() && it->second;
}

// An empty vector would otherwise be written as [] instead of null.
nlohmann::ordered_json ListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return list;
}

}  // namespace

bool User::HasPermission(const std::string& permission) const {
  if (!permissions) return false;
  const PermissionMap& perms = *permissions;
  if (Granted(perms, "*")) return true;
  if (Granted(perms, permission)) return true;
  // Every proper prefix made of whole segments: "a", "a:b" for "a:b:c".
  for (size_t pos = permission.find(':'); pos != std::string::npos;
       pos = permission.find(':', pos + 1)) {
    // For "a:b:c" the colons sit at 1 and 3, so "a" and then "a:b" are tried. The full name was
    // already checked above.
    if (Granted(perms, permission.substr(0, pos))) return true;
  }
  return false;
}

bool User::HasRole(const std::string& role) const {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

std::vector<PermissionCheckResult> User::CheckMultiplePermissions(
    const std::vector<std::string>& permissions) const {
  std::vector<PermissionCheckResult> results;
  results.reserve(permissions.size());
  for (const std::string& name : permissions) {
    PermissionCheckResult r;
    r.allowed = HasPermission(name);
    r.permission = name;
    // The loop variable hides the member `name`, so this-> is needed to reach the user's name.
    r.user = this->name;
    r.roles = roles;
    if (!r.allowed) r.missing.push_back(name);
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<std::string> User::GetEffectivePermissions() const {
  if (!permissions) return {};
  if (Granted(*permissions, "*")) return {"*"};
  std::vector<std::string> names;
  names.reserve(permissions->size());
  // Names come out sorted, since PermissionMap is an ordered map.
  for (const auto& [name, value] : *permissions) names.push_back(name);
  return names;
}

nlohmann::ordered_json ToJson(const User& user) {
  nlohmann::ordered_json j;
  j["name"] = user.name;
  j["admin"] = user.admin;
  j["roles"] = ListOrNull(user.roles);
  if (user.permissions) {
    // Starting from an explicit object makes an empty map print as {}. A default-constructed value
    // would print as null, which is reserved for an absent map.
    nlohmann::ordered_json perms = nlohmann::ordered_json::object();
    for (const auto& [name, value] : *user.permissions) perms[name] = value;
    j["permissions"] = std::move(perms);
  } else {
    j["permissions"] = nullptr;
  }
  return j;
}

nlohmann::ordered_json ToJson(const PermissionCheckResult& result) {
  nlohmann::ordered_json j;
  j["allowed"] = result.allowed;
  j["permission"] = result.permission;
  j["user"] = result.user;
  j["roles"] = ListOrNull(result.roles);
  if (!result.missing.empty()) j["missing"] = result.missing;
  return j;
}

}  // namespace dm
