/*
 * Turns a presented credential into a User by scanning the configured entries. A full key is
 * hashed and compared as hex text with the stored hash, while a digest prefix is compared with the
 * decoded bytes of the stored hash. Either way the matching entry goes through BuildUser, which
 * merges its own permissions with those of its roles.
 */
#include "auth/api_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>

#include "auth/roles.h"
#include "common/printf.h"
#include "common/utf8.h"

namespace dm {

namespace {

constexpr size_t kDigestSize = 32;
constexpr size_t kPrefixSize = 16;

bool EqualConstantTime(std::string_view a, std::string_view b) {
  // The sizes must match before CRYPTO_memcmp reads both buffers over a.size() bytes. Its running
  // time does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The raw bytes of a hex text of either case, or nullopt when it is not
// hex.
std::optional<std::string> DecodeHex(std::string_view hex) {
  // An odd digit would leave half a byte. Empty text passes and decodes to an empty string, so
  // callers check the length themselves.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 167.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

std::string HashAPIKey(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

User DefaultUser() {
  User user;
  user.name = "default";
  user.admin = true;
  return user;
}

User BuildUser(const Username& name, const APIKeyEntry& entry, const PermissionManager& roles) {
  User user;
  user.name = name;
  user.admin = entry.admin;
  user.roles = entry.roles;
  PermissionMap perms = entry.permissions;
  // emplace leaves an existing name alone, which is how the entry's own values win over its roles.
  // The administrator's star below is assigned instead, so it replaces even an explicit false.
  for (auto& [perm, value] : ResolveRolePermissions(roles, entry.roles)) perms.emplace(perm, value);
  if (entry.admin) perms["*"] = true;
  user.permissions = std::move(perms);
  return user;
}

User BuildUser(const Username& name, const APIKeyEntry& entry) {
  return BuildUser(name, entry, GetGlobalPermissionManager());
}

Result<User> ValidateAPIKey(const AuthConfig& config, std::string_view key,
                            const PermissionManager& roles) {
  if (!config.enabled) return DefaultUser();
  const std::string hash = HashAPIKey(key);
  for (const auto& [name, entry] : config.api_keys) {
    // This compares text, so a stored hash in upper case or with stray blanks does not match here,
    // though the prefix lookup accepts it.
    if (EqualConstantTime(hash, entry.hash)) return BuildUser(name, entry, roles);
  }
  return Error("invalid API key");
}

Result<User> ValidateAPIKey(const AuthConfig& config, std::string_view key) {
  // Checked here as well so that the process-wide manager is not fetched while authentication is
  // off.
  if (!config.enabled) return DefaultUser();
  return ValidateAPIKey(config, key, GetGlobalPermissionManager());
}

Result<User> ValidateAPIKeyHash(const AuthConfig& config, std::string_view digest_prefix,
                                const PermissionManager& roles) {
  if (!config.enabled) return DefaultUser();
  if (digest_prefix.size() != kPrefixSize) {
    return Errorf("invalid api key hash length: %d", digest_prefix.size());
  }
  for (const auto& [name, entry] : config.api_keys) {
    const std::string_view stored = TrimUnicodeSpace(entry.hash);
    if (stored.empty()) continue;
    const std::optional<std::string> digest = DecodeHex(stored);
    // The size check precedes the cut below: 62 hex digits decode to 31 bytes, and such an entry
    // is skipped although it could still fill a 16-byte prefix.
    if (!digest || digest->size() != kDigestSize) continue;
    if (EqualConstantTime(std::string_view(*digest).substr(0, kPrefixSize), digest_prefix)) {
      return BuildUser(name, entry, roles);
    }
  }
  return Error("invalid api key");
}

Result<User> ValidateAPIKeyHash(const AuthConfig& config, std::string_view digest_prefix) {
  if (!config.enabled) return DefaultUser();
  return ValidateAPIKeyHash(config, digest_prefix, GetGlobalPermissionManager());
}

nlohmann::ordered_json SanitizeConfig(const AuthConfig& config) {
  // Starting from an explicit object makes an empty key list print as {} and not null.
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : config.api_keys) {
    nlohmann::ordered_json user;
    user["admin"] = entry.admin;
    // The mask is a constant, so it does not reveal even whether a hash is stored.
    user["hash"] = "********...";
    users[name] = std::move(user);
  }
  nlohmann::ordered_json out;
  out["enabled"] = config.enabled;
  out["users"] = std::move(users);
  return out;
}

}  // namespace dm
