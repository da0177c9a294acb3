/*
 * Returns at the first problem found, going from the production rules on the section as a whole to
 * the form of each entry. Outside production the first block is skipped, so a disabled section
 * with a malformed entry still fails.
 */
#include "config/validate_auth_config.h"

#include <cstdlib>
#include <string_view>

#include "common/plain_log.h"
#include "common/printf.h"

namespace dm {
namespace {

// An unset variable matches nothing, not even an empty `want`. The comparison is exact, so "PROD"
// is not "prod".
bool EnvIs(const char* name, std::string_view want) {
  const char* v = std::getenv(name);
  return v != nullptr && want == v;
}

// True for an empty string, so the caller checks the length first.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Status ValidateAuthConfig(const AuthConfig& auth) {
  if (EnvIs("SKIFFLE_ENV", "prod")) {
    if (!auth.enabled) return Error("authentication must be enabled in production environment");
    if (auth.api_keys.empty()) {
      return Error("at least one API key must be configured in production");
    }
    bool has_admin = false;
    for (const auto& [user, entry] : auth.api_keys) has_admin = has_admin || entry.admin;
    if (!has_admin) return Error("at least one admin user must be configured in production");
    if (EnvIs("SKIFFLE_ALLOW_INSECURE_AUTH", "1")) {
      PlainLog("WARNING: SKIFFLE_ALLOW_INSECURE_AUTH is enabled in production - this is insecure");
    }
  }
  for (const auto& [user, entry] : auth.api_keys) {
    if (user.empty()) return Error("empty username not allowed");
    if (entry.hash.empty()) return Errorf("user %s has empty API key hash", user);
    // Length is checked before characters: 63 digits and a "g" pass here and fail below.
    if (entry.hash.size() != 64) return Errorf("user %s has invalid API key hash format", user);
    if (!IsLowerHex(entry.hash)) {
      return Errorf("user %s has invalid API key hash characters", user);
    }
  }
  return OkStatus();
}

}  // namespace dm
