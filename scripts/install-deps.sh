#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and benchmark data_manager,
# and any further packages named as arguments (scripts/fuzz.sh names its
# compiler). Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libssh-dev libhiredis-dev libyaml-cpp-dev nlohmann-json3-dev
  prometheus-cpp-dev libcpp-httplib-dev libboost1.81-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  redis-server redis-sentinel redis-tools openssh-server openssh-client rsync iproute2 curl prometheus
  util-linux shellcheck dash bash unicode-data
  libpng-dev chromium
  man-db systemd lintian bash-completion
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The packaged redis-server and sshd may start system-wide instances on
# install; the tests start their own on free ports and need neither.
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p /run/sshd
fi
