/*
 * Finds the permission for a command word in two fixed tables and weighs it against what the user
 * holds. Authorization takes the lookup's answer and leaves the grant itself to MayUse. Words
 * match exactly, letter case included.
 */
#include "auth/command_permissions.h"

#include <string>

#include "common/printf.h"

namespace dm {

const std::vector<CommandPermission>& CommandPermissions() {
  static const std::vector<CommandPermission> table = {
      {"list", kPermDataRead},      {"validate", kPermDataRead},  {"fetch", kPermDataCreate},
      {"cleanup", kPermDataDelete}, {"release", kPermDataDelete}, {"daemon", kPermDataDelete},
  };
  return table;
}

// The fleet view's commands read what every host reports; they are kept
// out of the table the authentication help prints.
constexpr CommandPermission kFleetCommands[] = {{"fleet", kPermDataRead},
                                                {"locate", kPermDataRead}};

std::optional<std::string_view> PermissionForCommand(std::string_view command) {
  for (const CommandPermission& c : CommandPermissions()) {
    if (c.command == command) return c.permission;
  }
  // A command listed only here is still checked, though CommandPermissions() does not show it.
  for (const CommandPermission& c : kFleetCommands) {
    if (c.command == command) return c.permission;
  }
  return std::nullopt;
}

bool MayUse(const User& user, std::string_view permission) {
  return user.admin || user.HasPermission(std::string(permission));
}

Status AuthorizeCommand(const User& user, std::string_view command) {
  std::optional<std::string_view> permission = PermissionForCommand(command);
  // The empty case must be tested first: both MayUse here and the message below dereference the
  // permission.
  if (!permission || MayUse(user, *permission)) {
    return OkStatus();
  }
  return Error(Sprintf("user %s lacks %s for %s", user.name, *permission, command),
               ErrorKind::kPermissionDenied);
}

}  // namespace dm
