#!/usr/bin/env bash
# The fixed cost of a command: `data_manager list` on an empty data
# directory against `redis-cli ping`, both against one private
# redis-server, alternated by hyperfine (at least 5 runs each).
#   bench/list/list_empty.sh [path/to/data_manager] [runs]
set -euo pipefail
bin="${1:-build/src/app/data_manager}"
runs="${2:-20}"
dir="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in 1 2 3 4 5 6 7 8 9 10; do
  port=$((20000 + RANDOM % 30000))
  redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$dir" \
    >"$dir/redis.log" 2>&1 &
  pid=$!
  for _ in $(seq 50); do
    redis-cli -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.05
  done
  redis-cli -p "$port" ping >/dev/null 2>&1 && break
  kill "$pid" 2>/dev/null || true
done
mkdir -p "$dir/ml" "$dir/nas"
printf 'ml_data_dir: "%s/ml"\nnas_data_dir: "%s/nas"\nredis_addr: "127.0.0.1:%s"\n' \
  "$dir" "$dir" "$port" >"$dir/c.yaml"
hyperfine -N --warmup 3 --runs "$runs" \
  "redis-cli -p $port ping" \
  "$bin --config $dir/c.yaml list"
