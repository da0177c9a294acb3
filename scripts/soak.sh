#!/usr/bin/env bash
# The daemon's soak: builds the Release tree (build/) with the soak
# program, then runs bench/http/http_soak against the built daemon on
# loopback (a cleanup every second, a private redis-server killed and
# started again twice, HTTP requests over every route, API fetches of small
# datasets, the daemon's memory and descriptors sampled from /proc). It
# takes about --minutes (default 20) and is not part of the test suite.
# Arguments go to the program (e.g. --minutes=5 --requests=50000
# --fetches=250); SOAK_OUT names a directory to keep the samples (CSV) and
# the daemon's records in. Exits non-zero when the soak fails. Works from
# any directory.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

cmake -S . -B build -DDM_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)" --target http_soak

out=()
if [ -n "${SOAK_OUT:-}" ]; then
  out=(--out="$SOAK_OUT")
fi
exec build/bench/http/http_soak "${out[@]}" "$@"
