/*
 * Pins down how User grants permissions and the exact JSON text it produces. Permission rules run
 * as a table of held map, asked name and expected answer, while the JSON tests compare whole
 * dumped strings, so key order and the choice between null, empty and omitted are covered too.
 * WithPerms supplies the user in the tests that need a permission map; the others build a bare
 * User to leave the map absent.
 */
#include "auth/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace dm {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The map is always present in the result, even when `perms` is empty. Roles stay empty and admin
// stays false unless the test sets them.
User WithPerms(PermissionMap perms) {
  User u;
  u.name = "alice";
  u.permissions = std::move(perms);
  return u;
}

// Each row isolates one rule, and `what` is printed on failure to identify the row. The rows with
// two held names show that a false value is skipped, not treated as a denial.
TEST(UserTest, HasPermission) {
  struct Case {
    const char* what;
    PermissionMap held;
    std::string asked;
    bool want;
  };
  const Case cases[] = {
      {"star grants anything", {{"*", true}}, "anything:at:all", true},
      {"star false grants nothing", {{"*", false}}, "jobs:read", false},
      {"exact name", {{"jobs:read", true}}, "jobs:read", true},
      {"exact name false", {{"data:delete", false}}, "data:delete", false},
      {"segment prefix grants", {{"jobs", true}}, "jobs:create", true},
      {"two-segment prefix grants", {{"a:b", true}}, "a:b:c", true},
      {"first-segment prefix grants deep name", {{"a", true}}, "a:b:c", true},
      {"held name is not a pattern", {{"jobs:*", true}}, "jobs:create", false},
      {"held pattern grants only itself", {{"jobs:*", true}}, "jobs:*", true},
      {"text prefix is not a segment prefix", {{"job", true}}, "jobs:create", false},
      {"longer held name does not grant shorter", {{"jobs:create", true}}, "jobs", false},
      {"no colon checks only star and itself", {{"jo", true}, {"jobsx", true}}, "jobs", false},
      {"false prefix does not block true exact",
       {{"jobs", false}, {"jobs:create", true}},
       "jobs:create",
       true},
      {"false exact does not block true prefix",
       {{"jobs", true}, {"jobs:create", false}},
       "jobs:create",
       true},
      {"false star does not block true exact", {{"*", false}, {"a", true}}, "a", true},
      {"prefix with empty segment", {{"a:", true}}, "a::b", true},
      {"empty leading segment", {{"", true}}, ":a", true},
      {"sibling does not grant", {{"data:read", true}}, "data:delete", false},
      {"empty map", {}, "jobs:read", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WithPerms(c.held).HasPermission(c.asked), c.want) << c.what;
  }
}

// A default-constructed User has no map, which is a different state from an empty one. Setting
// admin shows that the flag alone grants nothing, not even "*".
TEST(UserTest, AbsentMapGrantsNothingEvenForAdmin) {
  User u;
  u.name = "default";
  u.admin = true;
  EXPECT_FALSE(u.HasPermission("*"));
  EXPECT_FALSE(u.HasPermission("jobs:read"));
  EXPECT_TRUE(u.GetEffectivePermissions().empty());
}

// Covers a difference in case, a mere prefix and the empty string, none of which may match a
// configured role.
TEST(UserTest, HasRoleMatchesExactly) {
  User u;
  u.roles = {"viewer", "data_engineer"};
  EXPECT_TRUE(u.HasRole("viewer"));
  EXPECT_TRUE(u.HasRole("data_engineer"));
  EXPECT_FALSE(u.HasRole("Viewer"));
  EXPECT_FALSE(u.HasRole("view"));
  EXPECT_FALSE(u.HasRole(""));
}

TEST(UserTest, GetEffectivePermissions) {
  // A granted "*" replaces the whole list, so "jobs:read" is not reported beside it.
  EXPECT_THAT(WithPerms({{"*", true}, {"jobs:read", true}}).GetEffectivePermissions(),
              ElementsAre("*"));
  // "*" false is listed like any other held name.
  EXPECT_THAT(WithPerms({{"*", false}}).GetEffectivePermissions(), ElementsAre("*"));
  // The denied name is listed as well: the result holds the names in the map, not only the granted
  // ones.
  EXPECT_THAT(WithPerms({{"data:delete", false}, {"data:read", true}}).GetEffectivePermissions(),
              UnorderedElementsAre("data:delete", "data:read"));
}

// The repeated "jobs:read" must give two results, so callers can match results to their input by
// index. Both are allowed through the held segment "jobs", while "data:read" has no matching
// prefix.
TEST(UserTest, CheckMultiplePermissionsKeepsOrderAndMarksMissing) {
  User u = WithPerms({{"jobs", true}});
  u.roles = {"operator"};
  auto results = u.CheckMultiplePermissions({"jobs:read", "data:read", "jobs:read"});
  // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
  // vector.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].allowed);
  EXPECT_EQ(results[0].permission, "jobs:read");
  EXPECT_TRUE(results[0].missing.empty());
  EXPECT_FALSE(results[1].allowed);
  EXPECT_EQ(results[1].permission, "data:read");
  EXPECT_THAT(results[1].missing, ElementsAre("data:read"));
  EXPECT_TRUE(results[2].allowed);
  for (const auto& r : results) {
    EXPECT_EQ(r.user, "alice");
    EXPECT_THAT(r.roles, ElementsAre("operator"));
  }
  EXPECT_TRUE(u.CheckMultiplePermissions({}).empty());
}

// Compares complete strings, so a reordered key or a stray "missing" on an allowed result fails.
// The rows pair roles present or absent with allowed or denied, and the last one checks that a
// quote in the asked name is escaped in both places it appears.
TEST(UserTest, PermissionCheckResultJson) {
  User with_roles = WithPerms({{"jobs:read", true}});
  with_roles.roles = {"viewer", "operator"};
  User no_roles = WithPerms({{"jobs:read", true}});

  struct Case {
    // Points at the locals above, which outlive the table.
    const User* user;
    std::string asked;
    std::string want;
  };
  const Case cases[] = {
      {&with_roles, "jobs:read",
       R"({"allowed":true,"permission":"jobs:read","user":"alice","roles":["viewer","operator"]})"},
      {&with_roles, "data:read",
       R"({"allowed":false,"permission":"data:read","user":"alice","roles":["viewer","operator"],"missing":["data:read"]})"},
      {&no_roles, "jobs:read",
       R"({"allowed":true,"permission":"jobs:read","user":"alice","roles":null})"},
      {&no_roles, "x\"y",
       R"({"allowed":false,"permission":"x\"y","user":"alice","roles":null,"missing":["x\"y"]})"},
  };
  for (const Case& c : cases) {
    auto results = c.user->CheckMultiplePermissions({c.asked});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(ToJson(results[0]).dump(), c.want) << c.asked;
  }
}

TEST(UserTest, UserJson) {
  // Given out of order on purpose of the check: the expected text has "data:delete" first because
  // the map sorts its keys, and keeps its false value.
  User u = WithPerms({{"jobs:read", true}, {"data:delete", false}});
  u.admin = true;
  u.roles = {"viewer"};
  EXPECT_EQ(
      ToJson(u).dump(),
      R"({"name":"alice","admin":true,"roles":["viewer"],"permissions":{"data:delete":false,"jobs:read":true}})");

  // An absent map prints as null, in contrast to the empty map below, which prints as {}.
  User bare;
  bare.name = "default";
  bare.admin = true;
  EXPECT_EQ(ToJson(bare).dump(),
            R"({"name":"default","admin":true,"roles":null,"permissions":null})");

  User empty_map = WithPerms({});
  EXPECT_EQ(ToJson(empty_map).dump(),
            R"({"name":"alice","admin":false,"roles":null,"permissions":{}})");
}

}  // namespace
}  // namespace dm
