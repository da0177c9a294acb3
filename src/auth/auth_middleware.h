// AuthMiddleware puts API-key authentication in front of an HTTP handler.
// The key comes from the "X-API-Key" request header, compared on its value
// exactly as the client sent it; a request that passes reaches the next
// handler together with its User (the per-request context the request
// itself lacks), and one that fails gets a plain-text 401 and never reaches
// it. The filter keeps no state beyond its copy of the section, so any
// number of request threads may run it at once.
#pragma once

#include <functional>

#include "auth/user.h"
#include "common/http_message.h"
#include "config/auth_config.h"

namespace dm {

// A handler that also receives the authenticated user of the request.
using AuthenticatedHandler =
    std::function<void(const HttpRequest&, HttpResponse&, const User&)>;

// With authentication on: no or empty key gives 401 "Unauthorized: Missing
// API key in X-API-Key header", a key that fails ValidateAPIKey gives 401
// "Unauthorized: Invalid API key". With it off, the default user passes
// only when both SKIFFLE_ALLOW_INSECURE_AUTH and SKIFFLE_DEBUG are "1"
// (with a warning line per request); otherwise 401 "Unauthorized:
// Authentication disabled". The environment is read on every request. The
// section is copied.
HttpHandler AuthMiddleware(const AuthConfig& config, AuthenticatedHandler next);

}  // namespace dm
