#!/bin/bash
# Installs what is missing, builds, and runs corvanta-core.
#   scripts/run.sh                 the main job of this build (see README.md)
#   scripts/run.sh <arguments>     corvanta-core with those arguments
set -euo pipefail
# Standard output belongs to corvanta-core's mode (a host reading the local
# recorder's JSON lines, a listing piped on): what the package check and the
# build say goes to standard error.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANTA_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" run </dev/null >&2
# A tree configured before (by the test command, say) keeps its settings; a
# new one is configured for corvanta-core alone, without the tests, the
# benchmarks and veilpane, whose packages only the test command installs.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANTA_BUILD_TESTS=OFF -DCORVANTA_BUILD_BENCH=OFF -DCORVANTA_BUILD_OVERLAY=OFF >/dev/null
fi
cmake --build "$build" --target corvanta-core >&2
if [ $# -gt 0 ]; then
  exec "$build/corvanta-core" "$@"
fi

# The main job: the service in the foreground (Ctrl-C or SIGTERM stops it
# in order, finishing a recording that runs). The desktop application
# normally injects the session secret; without one, this run makes its own.
# Once the service listens it says where on standard error (with
# CORVANTA_HTTP_PORT=0 the system chose the port); this script then prints
# once how to call the API there.
secret_shown='$CORVANTA_SESSION_SECRET'
if [ -z "${CORVANTA_SESSION_SECRET:-}" ]; then
  CORVANTA_SESSION_SECRET=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
  export CORVANTA_SESSION_SECRET
  secret_shown=$CORVANTA_SESSION_SECRET
  echo "run: CORVANTA_SESSION_SECRET was not set; this run uses a random one (shown only below)."
fi
echo "run: starting corvanta-core (Ctrl-C stops it)"
# Reads the service's standard error and passes it on. Ctrl-C is for the
# service alone: this reader ends when the service closes its end.
announce() {
  trap '' INT TERM
  local said=""
  while IFS= read -r line; do
    printf '%s\n' "$line" >&2
    if [ -z "$said" ] && [[ $line =~ listening\ on\ (http://127\.0\.0\.1:[0-9]+) ]]; then
      said=1
      echo "run: corvanta-core listens on ${BASH_REMATCH[1]}. Try:"
      echo "  curl -H \"X-Api-Key: $secret_shown\" ${BASH_REMATCH[1]}/health"
    fi
  done
}
exec "$build/corvanta-core" 2> >(announce)
