// Checks on configured network endpoints, shared by the configuration and
// the connection code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace dm {

// 1 to 65535 passes; otherwise "invalid port: %d (must be 1-65535)".
Status ValidatePort(int64_t port);

// A "host:port" address with a non-empty host and a valid port. The host
// may be an IPv6 literal in brackets. The port text is read as a decimal
// integer from its start; anything after the digits is ignored.
Status ValidateRedisAddr(std::string_view addr);

// A listen address: the host (without brackets; empty means every
// interface) and the port (0 means any free port).
struct ListenAddr {
  std::string host;
  int port = 0;
};

// "host:port" with the port all decimal digits, 0 to 65535. Errors as
// ValidateRedisAddr's for the split; "invalid port number %q" for a port
// that is not all digits; "invalid port: %d (must be 0-65535)".
Result<ListenAddr> ParseListenAddr(std::string_view addr);

}  // namespace dm
