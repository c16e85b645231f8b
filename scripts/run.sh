#!/bin/bash
# Installs what is missing, builds, and runs corvanta-core with the given
# arguments (see README.md for the modes).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANTA_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" </dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target corvanta-core
exec "$build/corvanta-core" "$@"
