/*
 * Builds a closure that settles each request in one of two ways: it calls the wrapped handler
 * once, or it fills in a 401 and leaves that handler uncalled. The key check and the environment
 * check belong to separate branches, so the variables have no effect while authentication is
 * enabled. Each path returns as soon as its outcome is fixed.
 */
#include "auth/auth_middleware.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "auth/api_key.h"
#include "common/plain_log.h"

namespace dm {

namespace {

// An unset variable counts as off, and so does any other text, such as "true" or "01".
bool EnvIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

void Unauthorized(HttpResponse& res, std::string_view message) {
  res.status = 401;
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(message) + "\n";
  res.content_type = "text/plain; charset=utf-8";
}

}  // namespace

HttpHandler AuthMiddleware(const AuthConfig& config, AuthenticatedHandler next) {
  return [config, next = std::move(next)](const HttpRequest& req, HttpResponse& res) {
    if (config.enabled) {
      // Header names compare without regard to case; the first value
      // counts, byte for byte as sent (nothing decoded, nothing cut).
      const std::string key = req.HeaderValue("X-API-Key");
      if (key.empty()) {
        Unauthorized(res, "Unauthorized: Missing API key in X-API-Key header");
        return;
      }
      Result<User> user = ValidateAPIKey(config, key);
      if (!user.ok()) {
        Unauthorized(res, "Unauthorized: Invalid API key");
        return;
      }
      // The handler gets a reference to a local, so it must copy the user to keep it after
      // returning.
      next(req, res, *user);
      return;
    }
    if (EnvIsOne("SKIFFLE_ALLOW_INSECURE_AUTH") && EnvIsOne("SKIFFLE_DEBUG")) {
      PlainLog(
          "WARNING: Insecure authentication bypass enabled: SKIFFLE_ALLOW_INSECURE_AUTH=1 and "
          "SKIFFLE_DEBUG=1; do NOT use this configuration in production.");
      next(req, res, DefaultUser());
      return;
    }
    Unauthorized(res, "Unauthorized: Authentication disabled");
  };
}

}  // namespace dm
