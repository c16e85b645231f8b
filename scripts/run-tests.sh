#!/bin/bash
# Installs what is missing, builds (also the sanitized tree of the HTTP
# checks, when the run holds them), and runs every test. Starts its own Xvfb
# (on a free display), a private PulseAudio daemon and a private PipeWire
# (each with a null sink whose monitor is "system audio", and a 440 Hz
# source as the microphone; the audio tests run against each), two sets of
# them where four or more jobs run and three where six or more do
# (CORVANTA_PEER_SETS sets it), and stops them afterwards. Extra arguments
# go to ctest (e.g. -L x11, -R Logger, -L pipewire).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANTA_BUILD_DIR:-$root/build}
jobs=${CORVANTA_JOBS:-$(nproc)}

"$root/scripts/install-deps.sh" test </dev/null

# Everything, also in a tree that scripts/run.sh configured for the service alone.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANTA_BUILD_TESTS=ON -DCORVANTA_BUILD_BENCH=ON -DCORVANTA_BUILD_OVERLAY=ON >/dev/null
cmake --build "$build" -j "$jobs"
# The sanitized HTTP tree (scripts/sanitized-http.sh) is built here, before
# the tests and at the build's priority, so that no compile runs beside
# them; ctest's first step of those checks then finds it built.
listed=$(ctest --test-dir "$build" -N "$@" </dev/null || true)
if grep -q ': http_sanitized_build$' <<<"$listed"; then
  CORVANTA_SANITIZED_JOBS=${CORVANTA_SANITIZED_JOBS:-$jobs} cmake --build "$build" --target http_sanitized
fi

peers=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-peers.XXXXXX")
# shellcheck source=scripts/peers.sh
. "$root/scripts/peers.sh"
cleanup() {
  set +e  # a killed child's status must not end the clean-up early
  peers_stop
  rm -rf "$peers"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The tests that need the peers take one set each (ctest's resource
# "peers"), so as many of them run at a time as there are sets. Set 0 starts last:
# its addresses stay exported for every other test.
# Two where four or more jobs run, three where six or more do
# (CORVANTA_PEER_SETS sets it).
sets=${CORVANTA_PEER_SETS:-$((jobs >= 6 ? 3 : jobs >= 4 ? 2 : 1))}
slots=""
for ((i = sets - 1; i >= 0; i--)); do
  mkdir "$peers/$i"
  peers_start "$peers/$i" x11 audio pipewire
  for name in DISPLAY PULSE_SERVER CORVANTA_PIPEWIRE_SERVER; do
    export "CORVANTA_PEERS_${i}_${name}=${!name}"
  done
  slots="{\"id\":\"$i\",\"slots\":1}${slots:+,}$slots"
done
# "calm": six slots; a sound test judged by the millisecond takes three,
# every other such test two. So at most three of them run at once, and
# beside a sound test at most one other (as a user's machine may have).
# "quiet": four slots; a sound test judged by the millisecond takes two, a
# test that floods the machine three (cmake/CorvantaTargets.cmake), so the
# two never run side by side.
echo "{\"version\":{\"major\":1,\"minor\":0},\"local\":[{\"peers\":[$slots],\"calm\":[{\"id\":\"0\",\"slots\":6}],\"quiet\":[{\"id\":\"0\",\"slots\":4}]}]}" \
  >"$peers/resources.json"

export CORVANTA_TEST_STRICT=1
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" \
  --resource-spec-file "$peers/resources.json" "$@" </dev/null || status=$?
if [ $status -ne 0 ]; then
  # The peers go with the run: what they said is the only trace of a fault
  # of theirs (a device that stopped, a server that restarted).
  for log in "$peers"/*/*.log; do
    [ -s "$log" ] || continue
    echo "--- the end of set ${log#"$peers"/}"
    tail -n 40 "$log"
  done
fi
exit $status
