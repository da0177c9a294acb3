#!/usr/bin/env bash
# The main job on an embedded default: installs what is missing, builds
# data_manager, starts a private redis-server on a free 127.0.0.1 port (no
# persistence, stopped at the end), makes a sample NAS directory with a few
# small datasets and a local-mode configuration pointing at it, then runs
# fetch, list, validate and cleanup. Works from any directory.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
repo="$PWD"

bash scripts/install-deps.sh
echo "== build data_manager"
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target data_manager >/dev/null
bin="$repo/build/src/app/data_manager"

work="$(mktemp -d)"
redis_pid=""
cleanup() {
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts redis-server on a loopback port below the kernel's ephemeral range
# (where outgoing connections take their local ports) and waits until it
# answers as the process just started. A port someone else holds makes the
# server exit at once; then the next candidate is tried. Any other failure
# shows the server's log.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || ephemeral_low=32768
[ "$ephemeral_low" -gt 11024 ] 2>/dev/null || ephemeral_low=32768
port=""
for _ in $(seq 1 20); do
  candidate=$((10000 + RANDOM % (ephemeral_low - 10000)))
  : >"$work/redis.log"
  redis-server --bind 127.0.0.1 --port "$candidate" --save '' --appendonly no \
    --dir "$work" --logfile "$work/redis.log" &
  redis_pid=$!
  for _ in $(seq 1 400); do
    if ! kill -0 "$redis_pid" 2>/dev/null; then break; fi
    if redis-cli -h 127.0.0.1 -p "$candidate" info server 2>/dev/null |
      grep -qx "process_id:$redis_pid"$'\r'; then
      port="$candidate"
      break
    fi
    sleep 0.05
  done
  [ -z "$port" ] || break
  kill "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
  redis_pid=""
  grep -q "Address already in use" "$work/redis.log" || break
done
if [ -z "$port" ]; then
  echo "redis-server did not start; its log:" >&2
  cat "$work/redis.log" >&2 || true
  exit 1
fi
echo "== started a private redis-server on 127.0.0.1:$port"

echo "== sample NAS under $work/nas"
mkdir -p "$work/nas/imagenet-mini/train" "$work/nas/speech commands" "$work/nas/tiny-text" "$work/ml"
head -c 1572864 /dev/urandom >"$work/nas/imagenet-mini/train/batch-0.bin"
head -c 524288 /dev/urandom >"$work/nas/speech commands/clips.bin"
printf 'hello\nworld\n' >"$work/nas/tiny-text/corpus.txt"
# A dataset left on the ML server by an old job, last used in 2024: the
# cleanup archives it (datasets are moved, never deleted).
mkdir -p "$work/ml/old-run"
head -c 65536 /dev/urandom >"$work/ml/old-run/weights.bin"
redis-cli -h 127.0.0.1 -p "$port" set ml:dataset:old-run \
  '{"name":"old-run","size_bytes":65536,"location":"ml","last_access":"2024-01-31T23:59:59Z"}' >/dev/null

cat >"$work/dev.yaml" <<YAML
# Local mode: no ml_host or nas_host, so commands run in the local shell
# and the copy is a cp -r.
ml_data_dir: $work/ml
nas_data_dir: $work/nas
redis_addr: 127.0.0.1:$port
max_age_hours: 24
max_size_gb: 1
cleanup_interval_min: 60
auth:
  enabled: false
YAML
chmod 600 "$work/dev.yaml"

run() {
  echo
  echo "== data_manager --config <tmp>/dev.yaml $*"
  "$bin" --config "$work/dev.yaml" "$@"
}

run fetch demo-job imagenet-mini "speech commands" tiny-text
run list
run validate imagenet-mini
run cleanup
run list
echo
echo "== the archive now holds:"
(cd "$work/ml/.archive" && find . -mindepth 2 -maxdepth 2 | sort)
echo "== demo finished"
