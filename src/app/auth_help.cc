/*
 * Builds the authentication help as one string: a fixed block on options, environment variables
 * and security notes, then a table of commands and the permission each needs. The table comes from
 * CommandPermissions(), filtered through FindCommandSpec(), so it follows those two tables without
 * edits here. The text is put together on first use and shared by later callers.
 */
#include "app/auth_help.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/command_options.h"
#include "auth/command_permissions.h"
#include "common/printf.h"

namespace dm {
namespace {

// The permission each command word of the program needs, one line per
// permission in the order the table first names it.
std::string CommandPermissionsHelp() {
  std::vector<std::pair<std::string_view, std::string>> lines;
  for (const CommandPermission& c : CommandPermissions()) {
    // The permission table may name words that are no command of this program; those get no place
    // in the help.
    if (FindCommandSpec(c.command) == nullptr) continue;
    // A linear search in a vector keeps the order of first mention, which a sorted map would lose.
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.first == c.permission; });
    if (it == lines.end()) {
      lines.emplace_back(c.permission, std::string(c.command));
    } else {
      it->second += ", " + std::string(c.command);
    }
  }
  std::string out =
      "Command Permissions (with authentication enabled; admin users may run every command):\n";
  for (const auto& [permission, commands] : lines) {
    out += Sprintf("  %-26s%s\n", commands, permission);
  }
  return out;
}

}  // namespace

const std::string& AuthHelpText() {
  // A function-local static is initialised once, even with several threads calling, so the
  // returned reference stays valid until the program exits.
  static const std::string text =
      "Authentication Options:\n"
      "  --api-key <key>        API key for authentication\n"
      "  --api-key-file <path>  Read API key from file\n"
      "  --config <file>         Configuration file path\n"
      "  --enable-auth           Enable authentication (if disabled)\n"
      "  --auth-help             Show this help\n"
      "\n"
      "Environment Variables:\n"
      "  SKIFFLE_API_KEY         API key for authentication\n"
      "  SKIFFLE_API_KEY_FILE    File containing API key\n"
      "  SKIFFLE_ENV            Environment (development/production)\n"
      "  SKIFFLE_ALLOW_INSECURE_AUTH  Allow insecure auth (dev only)\n"
      "\n"
      "Security Notes:\n"
      "  - API keys in command line may be visible in process lists\n"
      "  - Environment variables are preferred for automated scripts\n"
      "  - File-based keys should have restricted permissions (600)\n"
      "  - Authentication is mandatory in production environments\n"
      "\n" +
      CommandPermissionsHelp();
  return text;
}

void PrintAuthHelp() { std::fwrite(AuthHelpText().data(), 1, AuthHelpText().size(), stdout); }

}  // namespace dm
