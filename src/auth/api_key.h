// API-key authentication against the `auth` section of the configuration.
// The configuration holds only SHA-256 digests of keys; a presented key is
// hashed and looked up among them, and the matching entry becomes a User
// with its roles and permissions. Nothing here logs a key or a digest, and
// every call reads only the section and the environment.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "auth/permission_manager.h"
#include "auth/user.h"
#include "common/result.h"
#include "config/auth_config.h"

namespace dm {

// SHA-256 of the key's bytes as given, as 64 lower-case hex digits.
std::string HashAPIKey(std::string_view key);

// The user used wherever authentication is off: "default", admin, no roles
// and no permission map (so HasPermission denies it everything).
User DefaultUser();

// The user of one entry: the entry's own permissions, then those of its
// roles where the entry holds no value for the name (an explicit false
// wins over a role), then "*" true for an administrator.
User BuildUser(const Username& name, const APIKeyEntry& entry, const PermissionManager& roles);
User BuildUser(const Username& name, const APIKeyEntry& entry);

// With authentication off, the default user whatever the key. Otherwise the
// user of the entry whose stored hash equals HashAPIKey(key) exactly, or
// "invalid API key". Roles resolve through `roles` (or the process-wide
// manager).
Result<User> ValidateAPIKey(const AuthConfig& config, std::string_view key,
                            const PermissionManager& roles);
Result<User> ValidateAPIKey(const AuthConfig& config, std::string_view key);

// Lookup by the first 16 raw bytes of a key's digest. With authentication
// off, the default user. A prefix of another length fails with "invalid api
// key hash length: %d"; stored hashes are trimmed of white space (Unicode's
// definition, as key files are) and read as hex of either case, and entries that do not decode to
// 32 bytes are skipped; no match gives "invalid api key".
Result<User> ValidateAPIKeyHash(const AuthConfig& config, std::string_view digest_prefix,
                                const PermissionManager& roles);
Result<User> ValidateAPIKeyHash(const AuthConfig& config, std::string_view digest_prefix);

// A view of the section safe to show: {"enabled": ..., "users": {name:
// {"admin": ..., "hash": "********..."}}}. Roles and permissions are left
// out.
nlohmann::ordered_json SanitizeConfig(const AuthConfig& config);

}  // namespace dm
