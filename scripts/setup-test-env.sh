#!/usr/bin/env bash
# Prepares this machine for the integration tests; idempotent, run as root
# before the tests. It makes the directory sshd needs for privilege
# separation and a non-root login account for the cases root cannot
# exercise (OpenSSH sends no signals to root sessions, and root reads every
# file). Without root it changes nothing; those tests then skip.
set -euo pipefail

user="${DM_TEST_USER:-dmtest}"

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-test-env: not root, nothing prepared (tests needing $user will skip)" >&2
  exit 0
fi

mkdir -p /run/sshd
chmod 0755 /run/sshd

if ! getent passwd "$user" >/dev/null; then
  useradd --create-home --shell /bin/sh "$user"
fi
# A "!" password field marks the account locked, and sshd without PAM then
# refuses even key logins; "*" allows no password but is not locked.
usermod -p '*' "$user"
