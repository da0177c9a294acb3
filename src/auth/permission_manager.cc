#include "auth/permission_manager.h"

#include <mutex>
#include <vector>

#include "common/printf.h"
#include "common/secure_file.h"

namespace dm {

namespace {

PermissionMap ToMap(const std::set<std::string>& names) {
  PermissionMap out;
  for (const std::string& n : names) out.emplace(n, true);
  return out;
}

// The set of each group: its own permissions and those of every role it
// names, joined with the same of every group reachable through `inherits`.
// Walking reachability with a visited set makes the result independent of
// the order groups are read in and lets a cycle end: every group on a
// cycle receives the union of the whole cycle.
std::map<std::string, std::set<std::string>> ResolveGroups(
    const PermissionConfig& cfg, const std::map<std::string, std::set<std::string>>& role_perms) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [start, unused] : cfg.groups) {
    std::set<std::string>& perms = out[start];
    std::set<std::string> visited{start};
    std::vector<std::string> pending{start};
    while (!pending.empty()) {
      const GroupDefinition& group = cfg.groups.at(pending.back());
      pending.pop_back();
      perms.insert(group.permissions.begin(), group.permissions.end());
      for (const std::string& name : group.inherits) {
        if (auto r = role_perms.find(name); r != role_perms.end()) {
          perms.insert(r->second.begin(), r->second.end());
        }
        if (cfg.groups.count(name) != 0 && visited.insert(name).second) pending.push_back(name);
      }
    }
  }
  return out;
}

}  // namespace

Status PermissionManager::LoadConfig(std::string_view path) {
  std::unique_lock lock(mu_);
  auto text = SecureFileRead(path);
  if (!text.ok()) return Errorf("failed to read permissions file: %w", text.error());
  auto cfg = ParsePermissionConfig(*text);
  if (!cfg.ok()) return Errorf("failed to parse permissions file: %w", cfg.error());

  config_ = std::move(*cfg);
  role_perms_.clear();
  group_perms_.clear();
  for (const auto& [name, role] : config_->roles) {
    role_perms_[name].insert(role.permissions.begin(), role.permissions.end());
  }
  group_perms_ = ResolveGroups(*config_, role_perms_);
  loaded_ = true;
  return OkStatus();
}

PermissionMap PermissionManager::GetRolePermissions(const std::string& role) const {
  std::shared_lock lock(mu_);
  if (!loaded_) return {};
  auto it = role_perms_.find(role);
  if (it == role_perms_.end()) return {};
  return ToMap(it->second);
}

PermissionMap PermissionManager::GetGroupPermissions(const std::string& group) const {
  std::shared_lock lock(mu_);
  auto it = group_perms_.find(group);
  if (it == group_perms_.end()) return {};
  return ToMap(it->second);
}

std::optional<PermissionConfig> PermissionManager::config() const {
  std::shared_lock lock(mu_);
  return config_;
}

Result<std::unique_ptr<PermissionManager>> NewPermissionManager(std::string_view path) {
  auto manager = std::make_unique<PermissionManager>();
  if (Status st = manager->LoadConfig(path); !st.ok()) {
    return Errorf("failed to load permissions: %w", st.error());
  }
  return manager;
}

const PermissionManager& GetGlobalPermissionManager() {
  static std::once_flag once;
  static PermissionManager* global = nullptr;
  std::call_once(once, [] {
    auto loaded = NewPermissionManager(kPermissionsFilePath);
    global = loaded.ok() ? std::move(*loaded).release() : new PermissionManager();
  });
  return *global;
}

}  // namespace dm
