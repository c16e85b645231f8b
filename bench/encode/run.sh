#!/bin/bash
# Builds and runs the encode benchmark pinned to two cores (the smallest
# machine we support), ours and ffmpeg's in the same run. Arguments go to
# encode_bench (--frames, --fps, --kbps, --keyint, --keep, --out-dir).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${CORVANTA_BUILD_DIR:-$root/build}
command -v ffmpeg >/dev/null || { echo "bench/encode: ffmpeg is not installed" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target encode_bench >/dev/null
exec taskset -c "${CORVANTA_BENCH_CPUS:-0,1}" "$build/bench/encode/encode_bench" "$@"
