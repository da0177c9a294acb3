#!/usr/bin/env bash
# Fuzzes the parsers that read what other programs and operators write.
# Builds every target under fuzz/ with clang's libFuzzer and ASan+UBSan
# (build-fuzz/) and runs each for a while, starting from the checked-in
# corpus (fuzz/corpus/<target>/, small: seeds and past findings, replayed
# by the normal test suite) and the working corpus of earlier runs
# (build-fuzz/corpus/<target>/), which keeps every new input it finds. Installs clang 16 and its libFuzzer runtime
# when missing (clang 14 lacks the std::source_location that g++ 12's
# library needs).
#
#   bash scripts/fuzz.sh                 # every target, 60 s each
#   bash scripts/fuzz.sh 600             # every target, 10 minutes each
#   bash scripts/fuzz.sh 30 lease_peek   # chosen targets
#   DM_FUZZ_JOBS=4 bash scripts/fuzz.sh  # four targets at a time (default 1)
#
# A finding stops that target and leaves the input under
# build-fuzz/artifacts/<target>/; after the fix, copy it into
# fuzz/corpus/<target>/ so it stays a regression test. Exits non-zero when any target found one.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds="${1:-60}"
shift || true

bash scripts/install-deps.sh clang-16 libclang-rt-16-dev

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/corpus/*/; do targets+=("$(basename "$f")"); done
fi

CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DDM_FUZZ=ON -DDM_BUILD_TESTS=OFF \
  -DDM_BUILD_BENCH=OFF -DDM_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
jobs="${DM_FUZZ_JOBS:-1}"

# Runs one target; its report goes to build-fuzz/<target>.log.
fuzz_one() {
  local t="$1"
  local work="build-fuzz/corpus/$t"
  local artifacts="build-fuzz/artifacts/$t"
  local log="build-fuzz/$t.log"
  mkdir -p "$work" "$artifacts"
  echo "== $t for ${seconds}s"
  local status=0
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  local execs
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$status" -ne 0 ]; then
    echo "== $t: FINDING after ${execs:-?} executions (input under $artifacts/)" >&2
    tail -40 "$log" >&2
    return 1
  fi
  echo "== $t: ${execs:-?} executions, working corpus $(find "$work" -type f | wc -l) inputs"
}

failed=0
pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || failed=1
  done
  fuzz_one "$t" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
exit "$failed"
