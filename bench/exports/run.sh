#!/usr/bin/env bash
# Builds and runs the export reader benchmark: bench/exports/run.sh [--mib N] [--zip]
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$dir" exports_bench >/dev/null
exec "$dir/bench/exports/exports_bench" "$@"
