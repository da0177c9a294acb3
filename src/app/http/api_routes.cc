#include "app/http/api_routes.h"

#include <utility>

#include "app/http/http_reply.h"

namespace dm {

httplib::Server::Handler Guarded(const AuthConfig& auth, const std::string& permission,
                                 AuthenticatedHandler next) {
  return AuthMiddleware(
      auth, [permission, next = std::move(next)](const httplib::Request& req,
                                                 httplib::Response& res, const User& user) {
        if (!user.HasPermission(permission)) {
          PlainReply(res, 403, "Forbidden: Missing permission " + permission);
          return;
        }
        next(req, res, user);
      });
}

std::vector<HttpRoute> ApiRoutes(ApiServices& services) {
  return {MetricsRoute(services),  HealthRoute(services), DatasetsRoute(services),
          TransferRoute(services), FetchRoute(services),  CleanupRoute(services)};
}

}  // namespace dm
