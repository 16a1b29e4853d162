#!/bin/sh
# Runs the ext4 reader's and extraction's libFuzzer target for a bounded
# time, seeded with small filesystems that mke2fs makes here. Needs clang 16
# and its runtime (Debian: clang-16 libclang-rt-16-dev); CI runs the same
# target over its seed corpus only (extract_fuzz_test.cpp).
#
#   cli/internal/exports/fuzz.sh [seconds]   (default 300)
set -eu
secs=${1:-300}
cd "$(dirname "$0")/../../.."
build=build-fuzz
# clang 16 supports what libstdc++ 12's <expected> needs but does not yet
# announce it in __cpp_concepts; the definition below lets <expected> in.
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON \
  -DVORN_BUILD_DESKTOP=OFF -DVORN_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-builtin-macro-redefined" >/dev/null
ninja -C "$build" extract_fuzz >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/d" "$work/corpus"
echo hello >"$work/src/d/f"
ln -s d/f "$work/src/l"
for opts in "-b 1024" "-b 4096 -O ^64bit" "-b 1024 -O 64bit,metadata_csum"; do
  n=$(ls "$work/corpus" | wc -l)
  truncate -s 256K "$work/corpus/seed$n"
  mke2fs -q -F -t ext4 -N 32 $opts -d "$work/src" "$work/corpus/seed$n" 2>/dev/null || rm -f "$work/corpus/seed$n"
done
exec "$build/cli/internal/exports/extract_fuzz" -max_total_time="$secs" -max_len=262144 -rss_limit_mb=2048 "$work/corpus"
