// The process-wide manager is made once per process, so this binary holds
// the one test that makes it: from a permissions file in the working
// directory, under many concurrent first calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "auth/api_key.h"
#include "auth/permission_manager.h"
#include "auth/roles.h"

namespace dm {
namespace {

TEST(GlobalPermissionManagerTest, ConcurrentFirstUseLoadsTheFileOnce) {
  std::string tmpl = ::testing::TempDir() + "/dm_global_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "configs/schema");
  std::ofstream(dir / kPermissionsFilePath)
      << "roles:\n  viewer:\n    permissions: [custom:read]\n";
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  AuthConfig cfg;
  cfg.enabled = true;
  cfg.api_keys["bob"] = APIKeyEntry{HashAPIKey("bob-key"), false, {"viewer", "admin"}, {}};

  constexpr int kThreads = 32;
  std::vector<const PermissionManager*> seen(kThreads);
  std::vector<PermissionMap> perms(kThreads);
  std::vector<PermissionMap> users(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Half go through the user lookup, half ask the manager directly.
      if (i % 2 == 0) {
        auto u = ValidateAPIKey(cfg, "bob-key");
        if (u.ok() && u->permissions) users[i] = *u->permissions;
      } else {
        perms[i] = GetRolePermissions({"viewer", "admin"});
      }
      seen[i] = &GetGlobalPermissionManager();
    });
  }
  for (auto& t : threads) t.join();
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);

  const PermissionMap want{{"custom:read", true}};
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]) << i;
    // "admin" adds nothing: the built-in table is out of use once a file
    // is loaded.
    EXPECT_EQ(i % 2 == 0 ? users[i] : perms[i], want) << i;
  }
  EXPECT_TRUE(seen[0]->loaded());
  // The file is not read again.
  EXPECT_EQ(GetRolePermissions({"viewer"}), want);
}

}  // namespace
}  // namespace dm
