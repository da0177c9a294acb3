// The start-up check of the configuration's `auth` section: production
// rules (SKIFFLE_ENV=prod) and the form of every stored key digest.
#pragma once

#include "common/result.h"
#include "config/auth_config.h"

namespace dm {

// The first problem, or none. With SKIFFLE_ENV exactly "prod":
// authentication enabled, at least one key, at least one admin (and a
// warning line when SKIFFLE_ALLOW_INSECURE_AUTH is "1"). In every
// environment, enabled or not, each entry needs a user name and a hash of
// 64 lower-case hexadecimal digits, taken as written.
Status ValidateAuthConfig(const AuthConfig& auth);

}  // namespace dm
