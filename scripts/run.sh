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

# The main job: the service in the foreground (Ctrl-C or SIGTERM stops it
# in order, finishing a recording that runs). The desktop application
# normally injects the session secret; without one, this run makes its own
# and says once how to call the API with it.
port=${CORVANTA_HTTP_PORT:-8080}
if [ -z "${CORVANTA_SESSION_SECRET:-}" ]; then
  CORVANTA_SESSION_SECRET=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
  export CORVANTA_SESSION_SECRET
  echo "run: CORVANTA_SESSION_SECRET was not set; this run uses a random one (shown only here). Try:"
  echo "  curl -H 'X-Api-Key: $CORVANTA_SESSION_SECRET' http://127.0.0.1:$port/health"
fi
echo "run: starting corvanta-core on http://127.0.0.1:$port (Ctrl-C stops it)"
exec "$build/corvanta-core"
