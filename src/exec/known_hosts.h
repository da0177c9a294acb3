// The known_hosts file check made before any connection: the file must
// exist, be readable and parse as OpenSSH known_hosts (plain or hashed host
// patterns, optional @cert-authority / @revoked markers, comments). The
// host-key lookup itself is libssh's during the handshake.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace dm {

// Errors read "failed to load known_hosts <path>: <cause>".
Status CheckKnownHostsFile(const std::string& path);

// The syntax check alone; the error names the line ("line 3: ...").
Status ParseKnownHosts(std::string_view content);

}  // namespace dm
