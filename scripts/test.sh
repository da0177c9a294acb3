#!/usr/bin/env bash
# Runs every test: installs the dependencies, prepares the test
# environment, then builds and runs the suite twice, once as a Release
# build (build/) and once under AddressSanitizer and
# UndefinedBehaviorSanitizer with assertions on (build-asan/: unoptimised
# and without debug information, which halves its compile time; no
# benchmarks). Exits non-zero when any build or test fails. Works from
# any directory.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
if [ -f scripts/setup-test-env.sh ]; then
  bash scripts/setup-test-env.sh
fi

jobs="$(nproc)"
failed=0

run_suite() {
  local dir="$1"
  shift
  local start="$SECONDS"
  echo "== configure and build $dir"
  cmake -S . -B "$dir" -DDM_WERROR=ON "$@" >/dev/null
  if ! cmake --build "$dir" -j"$jobs"; then
    echo "== build failed in $dir" >&2
    failed=1
    return
  fi
  echo "== built $dir in $((SECONDS - start))s; test $dir"
  start="$SECONDS"
  if ! ctest --test-dir "$dir" --output-on-failure -j"$jobs"; then
    failed=1
  fi
  echo "== tested $dir in $((SECONDS - start))s"
}

run_suite build
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g0 -DDM_SANITIZE=ON \
  -DDM_BUILD_BENCH=OFF

echo "== total ${SECONDS}s"
if [ "$failed" -ne 0 ]; then
  echo "== FAILED" >&2
  exit 1
fi
echo "== all tests passed"
