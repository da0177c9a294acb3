// The process-wide manager is made once per process, so this binary holds
// the one test that makes it: from a permissions file that fails to parse,
// which must leave the built-in role table in use without a message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "auth/permission_manager.h"
#include "auth/roles.h"

namespace dm {
namespace {

TEST(GlobalPermissionFallbackTest, BrokenFileFallsBackToBuiltinTableSilently) {
  std::string tmpl = ::testing::TempDir() + "/dm_fallback_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "configs/schema");
  std::ofstream(dir / kPermissionsFilePath) << "roles:\n  viewer: [not, a, record]\n";
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  constexpr int kThreads = 8;
  std::vector<PermissionMap> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { got[i] = GetRolePermissions({"viewer"}); });
  }
  for (auto& t : threads) t.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);

  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(GetGlobalPermissionManager().loaded());
  EXPECT_FALSE(GetGlobalPermissionManager().config().has_value());
  const PermissionMap viewer{
      {"jobs:read", true}, {"data:read", true}, {"models:read", true}, {"metrics:read", true}};
  for (const PermissionMap& m : got) EXPECT_EQ(m, viewer);
  EXPECT_EQ(GetRolePermissions({"admin"}), (PermissionMap{{"*", true}}));
}

}  // namespace
}  // namespace dm
