# Sourced by scripts/run-tests.sh and the bench drivers: starts a private
# Xvfb on a free display and a private PulseAudio daemon, exports DISPLAY and
# PULSE_SERVER, and stops them again with peers_stop.
#
# The audio server has a null sink "corvanta_null" (the default output; its
# monitor is the "system audio") and a 440 Hz microphone "corvanta_sine" (the
# default input). The microphone is a remap of a null sink that a sine
# generator plays into: PulseAudio's own sine source ignores latency requests
# and delivers in two-second bursts, unlike any real microphone. Two idle
# low-latency readers keep both null sinks rendering in small blocks, so the
# first audio arrives within tens of milliseconds, as from real devices.
#
#   peers_start <work dir> [x11] [audio]     peers_stop

peers_pids=""

peers_wait_for() {  # <seconds> <command...>
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

peers_start() {
  local work=$1; shift
  local want
  for want in "$@"; do
    case $want in
      x11)
        Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
          3>"$work/display" >"$work/xvfb.log" 2>&1 </dev/null &
        peers_pids="$! $peers_pids"
        if ! peers_wait_for 15 test -s "$work/display"; then
          echo "peers: Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; return 1
        fi
        export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
        ;;
      audio)
        mkdir -p "$work/pulse-runtime" "$work/pulse-home"
        chmod 700 "$work/pulse-runtime"
        cat >"$work/pulse.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/pulse-runtime/native
load-module module-null-sink sink_name=corvanta_null rate=48000 channels=2 sink_properties=device.description=Corvanta-Null-Output
load-module module-null-sink sink_name=corvanta_mic_feed rate=48000 channels=1 sink_properties=device.description=Corvanta-Microphone-Feed
load-module module-sine sink=corvanta_mic_feed frequency=440
load-module module-remap-source source_name=corvanta_sine master=corvanta_mic_feed.monitor channels=1 source_properties=device.description=Corvanta-Sine-Microphone
set-default-sink corvanta_null
set-default-source corvanta_sine
PA
        HOME="$work/pulse-home" XDG_RUNTIME_DIR="$work/pulse-runtime" \
          pulseaudio -n -F "$work/pulse.pa" --daemonize=no --exit-idle-time=-1 \
          --disallow-exit --use-pid-file=no --log-target=stderr \
          >"$work/pulse.log" 2>&1 </dev/null &
        peers_pids="$! $peers_pids"
        export PULSE_SERVER="unix:$work/pulse-runtime/native"
        if ! peers_wait_for 15 pactl info; then
          echo "peers: PulseAudio did not start:" >&2; cat "$work/pulse.log" >&2; return 1
        fi
        local monitor
        for monitor in corvanta_null.monitor corvanta_mic_feed.monitor; do
          parec --latency-msec=20 -d "$monitor" >/dev/null 2>&1 </dev/null &
          peers_pids="$! $peers_pids"
        done
        ;;
      *) echo "peers: unknown peer '$want'" >&2; return 1 ;;
    esac
  done
}

peers_stop() {
  local pid
  for pid in $peers_pids; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  peers_pids=""
  return 0
}
