#!/bin/bash
# Installs what is missing, builds, and runs every test. Starts its own Xvfb
# (on a free display) and a private PulseAudio daemon (a null sink whose
# monitor is "system audio", and a 440 Hz sine source as the microphone),
# and stops them afterwards. Extra arguments go to ctest (e.g. -L x11, -R Logger).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANTA_BUILD_DIR:-$root/build}
jobs=${CORVANTA_JOBS:-$(nproc)}

"$root/scripts/install-deps.sh" </dev/null

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

peers=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-peers.XXXXXX")
xvfb_pid=""
pulse_pid=""
cleanup() {
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null && wait "$pulse_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$peers"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # <seconds> <command...>
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
  3>"$peers/display" >"$peers/xvfb.log" 2>&1 </dev/null &
xvfb_pid=$!
if ! wait_for 15 test -s "$peers/display"; then
  echo "run-tests: Xvfb did not start:" >&2; cat "$peers/xvfb.log" >&2; exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$peers/display")"

mkdir -p "$peers/pulse-runtime" "$peers/pulse-home"
chmod 700 "$peers/pulse-runtime"
cat >"$peers/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$peers/pulse-runtime/native
load-module module-null-sink sink_name=corvanta_null rate=48000 channels=2 sink_properties=device.description=Corvanta-Null-Output
load-module module-sine-source source_name=corvanta_sine rate=48000 frequency=440
update-source-proplist corvanta_sine device.description=Corvanta-Sine-Microphone
set-default-sink corvanta_null
set-default-source corvanta_sine
PA
HOME="$peers/pulse-home" XDG_RUNTIME_DIR="$peers/pulse-runtime" \
  pulseaudio -n -F "$peers/pulse.pa" --daemonize=no --exit-idle-time=-1 \
  --disallow-exit --use-pid-file=no --log-target=stderr \
  >"$peers/pulse.log" 2>&1 </dev/null &
pulse_pid=$!
export PULSE_SERVER="unix:$peers/pulse-runtime/native"
if ! wait_for 15 test -S "$peers/pulse-runtime/native"; then
  echo "run-tests: PulseAudio did not start:" >&2; cat "$peers/pulse.log" >&2; exit 1
fi

export CORVANTA_TEST_STRICT=1
status=0
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "$@" </dev/null || status=$?
exit $status
