/*
 * Runs the command table past three users: an administrator, one who holds a single permission,
 * and one who is granted nothing. The expected table is written out again here, so a changed
 * mapping in the program shows up as a failure.
 */
#include "auth/command_permissions.h"

#include <gtest/gtest.h>

namespace dm {
namespace {

TEST(CommandPermissions, EachCommandNeedsItsPermissionAndAdministratorsPass) {
  User admin{"root", true, {}, std::nullopt};
  User deleter{"bob", false, {"custodian"}, PermissionMap{{"data:delete", true}}};
  // An entry set to false must refuse just as a missing one does, which "list" and "validate"
  // exercise.
  User nobody{"eve", false, {}, PermissionMap{{"data:read", false}}};
  const std::vector<std::pair<std::string, std::string>> table = {
      {"list", "data:read"},      {"validate", "data:read"},  {"fetch", "data:create"},
      {"cleanup", "data:delete"}, {"release", "data:delete"}, {"daemon", "data:delete"},
  };
  for (const auto& [command, permission] : table) {
    EXPECT_EQ(PermissionForCommand(command), permission) << command;
    EXPECT_TRUE(AuthorizeCommand(admin, command).ok()) << command;
    Status s = AuthorizeCommand(nobody, command);
    ASSERT_FALSE(s.ok()) << command;
    EXPECT_EQ(s.error().message(), "user eve lacks " + permission + " for " + command);
    EXPECT_TRUE(s.error().Is(ErrorKind::kPermissionDenied));
    EXPECT_EQ(AuthorizeCommand(deleter, command).ok(), permission == "data:delete") << command;
  }
  // Catches a command added to the program's table but not to this one.
  EXPECT_EQ(CommandPermissions().size(), table.size());
  // A word that is no command needs nothing here (dispatch refuses it).
  EXPECT_EQ(PermissionForCommand("help"), std::nullopt);
  EXPECT_TRUE(AuthorizeCommand(nobody, "Cleanup").ok());
}

}  // namespace
}  // namespace dm
