/*
 * Checks permission files from text to lookup: each fixture test writes YAML into its own
 * temporary directory, loads it through NewPermissionManager and compares the resulting maps. The
 * role tests below the fixture ones also call ResolveRolePermissions, with an unloaded manager to
 * reach the built-in table and with a loaded one to show that the file replaces it. The
 * process-wide manager is left alone, so the tests share no loaded state. The last test reads the
 * shipped file and needs an environment variable to find it.
 */
#include "auth/permission_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "auth/roles.h"

namespace dm {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// mkdtemp fills in the XXXXXX part, giving every test a fresh directory, and TearDown removes it
// with all it holds.
class PermissionsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/dm_perms_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& text) {
    const std::string path = dir_ + "/permissions.yaml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller reads the path. Truncating lets a loop reuse the same file for one text after
    // another.
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }

  // gtest's ASSERT macros need a function returning void, so a failed load is recorded with EXPECT
  // and returned as null. Callers must assert that the pointer is not null before using it.
  std::unique_ptr<PermissionManager> Load(const std::string& text) {
    auto m = NewPermissionManager(Write(text));
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? std::move(*m) : nullptr;
  }

  std::string dir_;
};

TEST_F(PermissionsFile, RolesAndResolvedGroups) {
  // "analysts" inherits "readers", which is read after it, so resolution
  // must not depend on order; "everyone" reaches "readers" through two
  // groups.
  auto m = Load(R"(
roles:
  viewer:
    description: Read only
    permissions: [jobs:read, data:read, jobs:read]
  writer:
    permissions: [data:update]
  empty_role:
groups:
  everyone:
    inherits: [analysts]
  analysts:
    description: Analysts
    inherits: [readers, writer, nobody]
    permissions: [models:read]
  readers:
    inherits: [viewer]
    permissions: [metrics:read]
unknown_top_level: [1, 2]
)");
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->loaded());
  // The file lists jobs:read twice for this role; the set keeps one.
  EXPECT_EQ(m->GetRolePermissions("viewer"),
            (PermissionMap{{"data:read", true}, {"jobs:read", true}}));
  EXPECT_EQ(m->GetRolePermissions("writer"), (PermissionMap{{"data:update", true}}));
  EXPECT_TRUE(m->GetRolePermissions("empty_role").empty());
  // Role names compare with regard to case.
  EXPECT_TRUE(m->GetRolePermissions("Viewer").empty());
  EXPECT_TRUE(m->GetRolePermissions("readers").empty()) << "groups are not roles";

  const PermissionMap readers{{"data:read", true}, {"jobs:read", true}, {"metrics:read", true}};
  // On top of what "readers" resolves to, "analysts" has its own models:read and gets data:update
  // from the role "writer". The name "nobody" is neither a role nor a group and adds nothing.
  PermissionMap analysts = readers;
  analysts["models:read"] = true;
  analysts["data:update"] = true;
  EXPECT_EQ(m->GetGroupPermissions("readers"), readers);
  EXPECT_EQ(m->GetGroupPermissions("analysts"), analysts);
  // "everyone" lists no permissions itself, so all five must come through "analysts", including
  // the three that lie a further step away.
  EXPECT_EQ(m->GetGroupPermissions("everyone"), analysts);
  EXPECT_TRUE(m->GetGroupPermissions("viewer").empty());
}

// Starting from b, the walk goes to c, then to a, which adds the role r1; the links back to b and
// from c to itself are already visited, so it ends with p:b, p:c, p:a and p:r1.
TEST_F(PermissionsFile, InheritanceCycleEndsAndSharesTheCycle) {
  auto m = Load(R"(
roles:
  r1: {permissions: [p:r1]}
groups:
  a: {inherits: [b, r1], permissions: [p:a]}
  b: {inherits: [c], permissions: [p:b]}
  c: {inherits: [a, c], permissions: [p:c]}
  d: {inherits: [b], permissions: [p:d]}
)");
  ASSERT_NE(m, nullptr);
  const PermissionMap cycle{{"p:a", true}, {"p:b", true}, {"p:c", true}, {"p:r1", true}};
  EXPECT_EQ(m->GetGroupPermissions("a"), cycle);
  EXPECT_EQ(m->GetGroupPermissions("b"), cycle);
  EXPECT_EQ(m->GetGroupPermissions("c"), cycle);
  // d leads into the cycle but is not on it: it receives the whole cycle's set, while p:d must not
  // appear in a, b or c.
  PermissionMap d = cycle;
  d["p:d"] = true;
  EXPECT_EQ(m->GetGroupPermissions("d"), d);
}

TEST_F(PermissionsFile, KeepsHierarchyAndDefaults) {
  auto m = Load(R"(
hierarchy:
  org:
    children:
      team: {lead: bob}
      size: 3
    special:
      root: admin
defaults:
  new_user_role: viewer
  admin_users: [alice, bob]
)");
  ASSERT_NE(m, nullptr);
  auto cfg = m->config();
  ASSERT_TRUE(cfg.has_value());
  ASSERT_EQ(cfg->hierarchy.count("org"), 1u);
  // One child is a mapping and the other a number; both are kept, since children may be of any
  // YAML kind.
  EXPECT_EQ(cfg->hierarchy.at("org").children.size(), 2u);
  EXPECT_EQ(cfg->hierarchy.at("org").children.at("size"), "3");
  EXPECT_EQ(cfg->hierarchy.at("org").special.at("root"), "admin");
  EXPECT_EQ(cfg->defaults.new_user_role, "viewer");
  EXPECT_THAT(cfg->defaults.admin_users, ::testing::ElementsAre("alice", "bob"));
}

TEST_F(PermissionsFile, EmptyFileLoadsWithNoRoles) {
  // No text, a lone comment and an explicit null each count as an empty document, which is a
  // successful load and not a failure.
  for (const char* text : {"", "# only a comment\n", "~\n"}) {
    auto m = Load(text);
    ASSERT_NE(m, nullptr) << text;
    EXPECT_TRUE(m->loaded());
    EXPECT_TRUE(m->GetRolePermissions("viewer").empty());
  }
}

TEST_F(PermissionsFile, WrongShapeFailsTheWholeFile) {
  // The wrong kind is tried at each level: a section, a record, a field, a list item and the
  // document itself. A repeated key and an unclosed list follow, the latter reaching the error
  // through a yaml-cpp exception.
  const char* cases[] = {
      "roles: viewer\n",
      "roles: [viewer]\n",
      "roles:\n  viewer: jobs:read\n",
      "roles:\n  viewer:\n    permissions: jobs:read\n",
      "roles:\n  viewer:\n    permissions: [[jobs:read]]\n",
      "roles:\n  viewer:\n    description: {a: b}\n",
      "groups:\n  g:\n    inherits: viewer\n",
      "groups: 3\n",
      "hierarchy:\n  org:\n    children: [a]\n",
      "hierarchy:\n  org:\n    special:\n      root: [a]\n",
      "defaults: viewer\n",
      "defaults:\n  admin_users: alice\n",
      "just a scalar\n",
      "- a\n- list\n",
      "roles:\n  viewer: {}\n  viewer: {}\n",
      "roles: {viewer: [unclosed\n",
      // A valid role next to a broken one: nothing of the file is used.
      "roles:\n  viewer:\n    permissions: [jobs:read]\ngroups: oops\n",
  };
  for (const char* text : cases) {
    auto m = NewPermissionManager(Write(text));
    ASSERT_FALSE(m.ok()) << text;
    // The prefix shows that the text was read and that decoding it is what failed.
    EXPECT_THAT(m.error().message(),
                StartsWith("failed to load permissions: failed to parse permissions file: "))
        << text;
  }
}

TEST_F(PermissionsFile, UnreadableFileFailsToRead) {
  auto m = NewPermissionManager(dir_ + "/absent.yaml");
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().message(),
              StartsWith("failed to load permissions: failed to read permissions file: "));
  EXPECT_THAT(m.error().message(), HasSubstr("absent.yaml"));
  // The error has been wrapped twice on its way here, and its kind must survive both.
  EXPECT_TRUE(m.error().Is(ErrorKind::kNotFound));

  // A directory exists but cannot be read as a file, so it has to fail in the reading step too.
  auto d = NewPermissionManager(dir_);
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().message(),
              StartsWith("failed to load permissions: failed to read permissions file: "));
}

TEST_F(PermissionsFile, ReturnedMapsAreCopies) {
  auto m = Load("roles:\n  viewer:\n    permissions: [jobs:read]\n");
  ASSERT_NE(m, nullptr);
  PermissionMap got = m->GetRolePermissions("viewer");
  // Flips one grant and adds another in the returned map; the second lookup must still give the
  // file's single permission.
  got["jobs:read"] = false;
  got["extra"] = true;
  EXPECT_EQ(m->GetRolePermissions("viewer"), (PermissionMap{{"jobs:read", true}}));
}

TEST(BuiltinRolesTest, Resolve) {
  // With no file loaded, ResolveRolePermissions answers from the built-in table.
  const PermissionManager unloaded;
  struct Case {
    std::vector<std::string> roles;
    PermissionMap want;
  };
  const Case cases[] = {
      {{"admin"}, {{"*", true}}},
      {{"data_scientist"},
       {{"jobs:create", true},
        {"jobs:read", true},
        {"jobs:update", true},
        {"data:read", true},
        {"models:read", true}}},
      {{"data_engineer"},
       {{"data:create", true}, {"data:read", true}, {"data:update", true}, {"data:delete", true}}},
      {{"viewer", "operator"},
       {{"jobs:read", true},
        {"jobs:update", true},
        {"data:read", true},
        {"models:read", true},
        {"metrics:read", true},
        {"system:read", true}}},
      {{"Viewer", "root", ""}, {}},
      {{}, {}},
  };
  // Several roles give the union of their sets: "viewer" and "operator" overlap, yet each
  // permission appears once, six in all. Unknown names, the empty name and an empty list of roles
  // give an empty map.
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveRolePermissions(unloaded, c.roles), c.want)
        << ::testing::PrintToString(c.roles);
  }
}

TEST_F(PermissionsFile, LoadedFileReplacesTheBuiltinTable) {
  auto m = Load(R"(
roles:
  viewer: {permissions: [jobs:read]}
  custom: {permissions: [x:y]}
)");
  ASSERT_NE(m, nullptr);
  // "admin" and "operator" are built-in roles that this file does not define, so they grant
  // nothing once it is loaded.
  EXPECT_TRUE(ResolveRolePermissions(*m, {"admin"}).empty());
  EXPECT_TRUE(ResolveRolePermissions(*m, {"operator"}).empty());
  // The undefined "admin" in the middle is passed over without spoiling the roles on either side
  // of it.
  EXPECT_EQ(ResolveRolePermissions(*m, {"viewer", "admin", "custom"}),
            (PermissionMap{{"jobs:read", true}, {"x:y", true}}));
}

// The example file shipped with the program repeats the built-in table, so
// that running from the source tree gives the same grants as running
// without it.
TEST(ShippedPermissionsFileTest, MatchesTheBuiltinTable) {
  const char* src = std::getenv("DM_SOURCE_DIR");
  // Without the variable the source tree cannot be located, so the test is skipped and does not
  // fail.
  if (src == nullptr) GTEST_SKIP() << "DM_SOURCE_DIR not set";
  auto m = NewPermissionManager(std::string(src) + "/" + std::string(kPermissionsFilePath));
  ASSERT_TRUE(m.ok()) << m.error().message();
  const PermissionManager unloaded;
  auto cfg = (*m)->config();
  ASSERT_TRUE(cfg.has_value());
  // The loop below visits only built-in names, so a role that exists in the file alone would be
  // caught here and nowhere else.
  EXPECT_EQ(cfg->roles.size(), BuiltinRoles().size());
  for (const auto& [role, unused] : BuiltinRoles()) {
    EXPECT_EQ((*m)->GetRolePermissions(role), ResolveRolePermissions(unloaded, {role})) << role;
  }
  for (const auto& [group, unused] : cfg->groups) {
    // A group fails here if it has no permissions itself and everything it inherits comes to
    // nothing, for instance through a misspelled role name.
    EXPECT_FALSE((*m)->GetGroupPermissions(group).empty()) << group;
  }
}

}  // namespace
}  // namespace dm
