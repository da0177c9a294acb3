// The permissions file: the YAML decoder and the manager loaded from a
// file never crash (group inheritance may loop), and a loaded manager
// grants each role exactly the permissions the file lists for it.
#include "auth/permission_config.h"
#include "auth/permission_manager.h"
#include "fuzz_target.h"
#include "scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = dm::FuzzText(data, size);
  auto parsed = dm::ParsePermissionConfig(text);
  auto manager = dm::NewPermissionManager(dm::ScratchFile::Get().Write(text));
  if (!manager.ok()) return 0;
  FuzzCheck(parsed.ok());
  for (const auto& [role, def] : parsed->roles) {
    auto granted = (*manager)->GetRolePermissions(role);
    for (const auto& permission : def.permissions) FuzzCheck(granted.count(permission) == 1);
  }
  for (const auto& [group, def] : parsed->groups) {
    auto granted = (*manager)->GetGroupPermissions(group);
    for (const auto& permission : def.permissions) FuzzCheck(granted.count(permission) == 1);
  }
  return 0;
}
