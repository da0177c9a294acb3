// The daemon's pages for people, beside the JSON API:
//
//   GET  /         the host's status page ("data:read")
//   GET  /fleet    the fleet page, from the host registry ("data:read")
//   GET  /signin   the sign-in form (auth on)
//   POST /signin   exchanges an API key for a session cookie
//   POST /signout  ends the session (its CSRF token required)
//
// With auth on, a page is shown to a request that carries X-API-Key (the
// API's filter and permission rule) or a live session cookie whose user
// may read data; any other request is sent to /signin (303). With auth off
// the pages follow the API routes: 401 "Unauthorized: Authentication
// disabled" unless the insecure bypass is set. Every form carries a CSRF
// token and no page has a button that changes data. Pages are HTML with a
// Content-Security-Policy that admits nothing from elsewhere.
#pragma once

#include <vector>

#include "app/http/api_routes.h"
#include "app/http/http_server.h"
#include "app/http/page_sessions.h"

namespace dm {

struct PageServices {
  DataManager& manager;
  const AuthConfig& auth;
  PageSessions& sessions;
  FetchTracker& fetches;  // the API's, for the last fetches
};

std::vector<HttpRoute> PageRoutes(PageServices& services);

}  // namespace dm
