/*
 * Builds the table of API routes and the guard their handlers share: AuthMiddleware supplies the
 * user, and the permission is tested before the wrapped handler runs.
 */
#include "app/http/api_routes.h"

#include <optional>
#include <utility>

#include "app/http/http_reply.h"
#include "auth/command_permissions.h"
#include "common/printf.h"

namespace dm {

HttpHandler Guarded(const AuthConfig& auth, std::string_view permission,
                                 const std::string& route, AuthenticatedHandler next) {
  // The handler outlives this call, so it keeps its own copy of the permission; the view's
  // characters might be gone by the time a request arrives.
  return AuthMiddleware(
      auth, [permission = std::string(permission), route, next = std::move(next)](
                const HttpRequest& req, HttpResponse& res, const User& user) {
        if (!MayUse(user, permission)) {
          PlainReply(res, 403,
                     Sprintf("Forbidden: user %s lacks %s for %s", user.name, permission, route));
          return;
        }
        next(req, res, user);
      });
}

std::string_view PermissionOfCommand(std::string_view command) {
  std::optional<std::string_view> p = PermissionForCommand(command);
  // A command without a known permission asks for "*", so its route is never registered with an
  // empty requirement.
  return p ? *p : std::string_view("*");
}

std::vector<HttpRoute> ApiRoutes(ApiServices& services) {
  return {MetricsRoute(services),  HealthRoute(services), DatasetsRoute(services),
          TransferRoute(services), FetchRoute(services),  FetchStatusRoute(services),
          CleanupRoute(services),  FleetRoute(services),  LocateRoute(services)};
}

}  // namespace dm
