// Which permission each command of the program needs when authentication
// is on, and the check made before a command runs. The HTTP API maps its
// routes onto the same commands, so both front ends grant alike. The table
// is fixed; everything here may run on any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "auth/user.h"
#include "common/result.h"

namespace dm {

inline constexpr std::string_view kPermDataRead = "data:read";
inline constexpr std::string_view kPermDataCreate = "data:create";
inline constexpr std::string_view kPermDataDelete = "data:delete";

struct CommandPermission {
  std::string_view command;
  std::string_view permission;
};

// list and validate need data:read; fetch data:create; cleanup, release
// and daemon data:delete.
const std::vector<CommandPermission>& CommandPermissions();

// The permission `command` needs; nullopt for a word that is no command.
std::optional<std::string_view> PermissionForCommand(std::string_view command);

// The one rule of both front ends: an administrator may do anything,
// anyone else what `permission` grants (User::HasPermission).
bool MayUse(const User& user, std::string_view permission);

// OK when `user` may run `command`: an administrator always may, anyone
// else needs the command's permission (User::HasPermission). A word that
// is no command needs none. The refusal reads "user bob lacks data:delete
// for cleanup" (kind kPermissionDenied).
Status AuthorizeCommand(const User& user, std::string_view command);

}  // namespace dm
