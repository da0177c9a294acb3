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

# A free loopback port: one nothing answers on.
port=""
for _ in $(seq 1 100); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port="$candidate"; break; fi
done
[ -n "$port" ] || { echo "no free port found" >&2; exit 1; }

echo "== start a private redis-server on 127.0.0.1:$port"
redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no \
  --dir "$work" --logfile "$work/redis.log" &
redis_pid=$!
for _ in $(seq 1 100); do
  redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.05
done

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
