#!/usr/bin/env bash
# The main job on an embedded default configuration: builds data_manager,
# writes a local-mode configuration (both sides on this machine) into a
# temporary directory and runs the program through its start-up checks
# with the `list` command.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
echo "== build data_manager"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target data_manager >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/nas" "$work/active"

cat >"$work/dev.yaml" <<YAML
# Local mode: no ml_host or nas_host, so commands run in the local shell.
ml_data_dir: $work/active
nas_data_dir: $work/nas
redis_addr: 127.0.0.1:6379
max_age_hours: 24
max_size_gb: 100
cleanup_interval_min: 60
auth:
  enabled: false
YAML
chmod 600 "$work/dev.yaml"

echo "== data_manager --config <tmp>/dev.yaml list"
build/src/app/data_manager --config "$work/dev.yaml" list
echo "== start-up checks passed (options, key sources, configuration load and validation)"
