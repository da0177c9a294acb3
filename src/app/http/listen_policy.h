// Where the daemon may serve HTTP. Without API keys (auth.enabled false)
// anyone who can reach the port could read the metrics and the health, so
// the server then listens on the loopback interface only. Both functions
// keep no state and may run on any thread (the host lookup may block).
#pragma once

#include <string_view>

#include "common/result.h"
#include "config/validation.h"

namespace dm {

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback literals, and for a
// name whose every resolved address is one of those (such as "localhost").
// The empty host (every interface) is not.
bool IsLoopbackHost(std::string_view host);

// Refuses a non-loopback address while authentication is disabled:
// "refusing to serve HTTP on %s without authentication: it is not a
// loopback address (listen on 127.0.0.1 or ::1, or set auth.enabled)".
Status CheckListenPolicy(std::string_view configured, const ListenAddr& addr, bool auth_enabled);

}  // namespace dm
