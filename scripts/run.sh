#!/bin/bash
# Installs what is missing, builds, and runs corvanta-core.
#   scripts/run.sh                 the main job of this build (see README.md)
#   scripts/run.sh <arguments>     corvanta-core with those arguments
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANTA_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" </dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target corvanta-core
if [ $# -gt 0 ]; then
  exec "$build/corvanta-core" "$@"
fi

# The HTTP service is not in this build yet: until it is, the main job is the
# encode self-test, plus the capture self-test when an X display is at hand.
selftest() {  # <switch> <output> [args...]
  local switch=$1 out=$2; shift 2
  local status=0
  "$build/corvanta-core" "$switch" "$out" "$@" >/dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    echo "run: corvanta-core $switch failed with exit code $status (see the log)" >&2
    exit "$status"
  fi
  echo "run: corvanta-core $switch wrote $out"
}
selftest --selftest-encode "$build/selftest-encode.mp4"
if [ -n "${DISPLAY:-}" ]; then
  selftest --selftest-capture "$build/selftest-capture.mp4" 3
fi
