# Sourced by scripts/run-tests.sh and the bench drivers: starts a private
# Xvfb on a free display, a private PulseAudio daemon and a private PipeWire
# (with pipewire-pulse, as on Debian's desktop), exports DISPLAY, PULSE_SERVER
# (the PulseAudio daemon) and CORVANTA_PIPEWIRE_SERVER (PipeWire's libpulse
# address: the audio tests' PipeWire twins use it), and stops them again with
# peers_stop.
#
# The audio server has a null sink "corvanta_null" (the default output; its
# monitor is the "system audio") and a 440 Hz microphone "corvanta_sine" (the
# default input). The microphone is a remap of a null sink that a sine
# generator plays into: PulseAudio's own sine source ignores latency requests
# and delivers in two-second bursts, unlike any real microphone. Nothing else
# reads the sinks: what a user's machine does not do for the recorder, the
# tests' server does not do either.
#
# The PipeWire peer has the same devices by the same names. PipeWire has no
# sine generator: pacat plays an endless tone into the microphone's feed,
# paced by the server as module-sine is.
#
#   peers_start <work dir> [x11] [audio] [pipewire]     peers_stop

peers_pids=""
peers_names=""

peers_started() {  # <pid> <name>
  peers_pids="$1 $peers_pids"
  peers_names="$peers_names $1=$2"
}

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
        peers_started $! Xvfb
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
        peers_started $! pulseaudio
        export PULSE_SERVER="unix:$work/pulse-runtime/native"
        if ! peers_wait_for 15 pactl info; then
          echo "peers: PulseAudio did not start:" >&2; cat "$work/pulse.log" >&2; return 1
        fi
        ;;
      pipewire) peers_start_pipewire "$work" || return 1 ;;
      *) echo "peers: unknown peer '$want'" >&2; return 1 ;;
    esac
  done
}

# A new record stream on <source> gets <bytes>, not all of them zero when
# "sound" is given. PipeWire's first samples may take seconds to come.
peers_records() {  # <server> <source> <bytes> [sound]
  local got
  got=$(PULSE_SERVER=$1 timeout 10 parec --raw -d "$2" 2>/dev/null | head -c "$3" |
    if [ "${4:-}" = sound ]; then tr -d '\000'; else cat; fi | wc -c)
  [ "$got" -gt 0 ] && { [ "${4:-}" = sound ] || [ "$got" -eq "$3" ]; }
}

peers_start_pipewire() {  # <work dir>
  local work=$1 run=$1/pipewire-runtime home=$1/pipewire-home
  mkdir -p "$run" "$home/.config/wireplumber/main.lua.d" "$home/.config/wireplumber/bluetooth.lua.d"
  chmod 700 "$run"
  # Only the devices made here, as with PulseAudio's -n: none of the host's
  # sound cards, cameras or Bluetooth devices.
  printf '%s\n' 'alsa_monitor.enabled = false' 'v4l2_monitor.enabled = false' \
    'libcamera_monitor.enabled = false' >"$home/.config/wireplumber/main.lua.d/51-corvanta.lua"
  echo 'bluez_monitor.enabled = false' >"$home/.config/wireplumber/bluetooth.lua.d/51-corvanta.lua"
  # Its own session bus (CI has none, nor a system bus) and runtime
  # directory; off the test display (PipeWire's X11 bell module).
  local env=(env -u DISPLAY -u PULSE_SERVER HOME="$home" XDG_CONFIG_HOME="$home/.config"
    XDG_RUNTIME_DIR="$run" DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus")
  "${env[@]}" dbus-daemon --session --address="unix:path=$run/bus" --nofork --nopidfile --nosyslog \
    >"$work/pipewire-dbus.log" 2>&1 </dev/null &
  peers_started $! dbus-daemon
  if ! peers_wait_for 15 test -S "$run/bus"; then
    echo "peers: the PipeWire peer's session bus did not start:" >&2; cat "$work/pipewire-dbus.log" >&2; return 1
  fi
  "${env[@]}" pipewire >"$work/pipewire.log" 2>&1 </dev/null &
  peers_started $! pipewire
  if ! peers_wait_for 15 test -S "$run/pipewire-0"; then
    echo "peers: PipeWire did not start:" >&2; cat "$work/pipewire.log" >&2; return 1
  fi
  "${env[@]}" wireplumber >"$work/wireplumber.log" 2>&1 </dev/null &
  peers_started $! wireplumber
  "${env[@]}" pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 </dev/null &
  peers_started $! pipewire-pulse
  local server="unix:$run/pulse/native"
  if ! PULSE_SERVER=$server peers_wait_for 15 pactl info; then
    echo "peers: pipewire-pulse did not start:" >&2; cat "$work/pipewire-pulse.log" >&2; return 1
  fi
  local line
  while read -r line; do
    # shellcheck disable=SC2086
    if ! PULSE_SERVER=$server pactl $line >>"$work/pipewire-pulse.log" 2>&1; then
      echo "peers: PipeWire refused 'pactl $line':" >&2; cat "$work/pipewire-pulse.log" >&2; return 1
    fi
  done <<PACTL
load-module module-null-sink sink_name=corvanta_null rate=48000 channels=2 sink_properties=device.description=Corvanta-Null-Output
load-module module-null-sink sink_name=corvanta_mic_feed rate=48000 channels=1 sink_properties=device.description=Corvanta-Microphone-Feed
load-module module-remap-source source_name=corvanta_sine master=corvanta_mic_feed.monitor channels=1 source_properties=device.description=Corvanta-Sine-Microphone
set-default-sink corvanta_null
set-default-source corvanta_sine
PACTL
  # The microphone's tone, as module-sine plays it.
  PULSE_SERVER=$server "$(dirname "${BASH_SOURCE[0]}")/play-tone.sh" corvanta_mic_feed 440 \
    >"$work/pipewire-tone.log" 2>&1 </dev/null &
  peers_started $! pacat
  # Ready when the defaults are ours (WirePlumber applies them) and new
  # record streams get the microphone's tone and the system audio's samples.
  # shellcheck disable=SC2016
  if ! PULSE_SERVER=$server peers_wait_for 15 sh -c \
      '[ "$(pactl get-default-sink)" = corvanta_null ] && [ "$(pactl get-default-source)" = corvanta_sine ]' ||
     ! peers_wait_for 30 peers_records "$server" corvanta_sine 9600 sound ||
     ! peers_wait_for 30 peers_records "$server" corvanta_null.monitor 9600; then
    echo "peers: PipeWire does not deliver its devices' audio:" >&2
    PULSE_SERVER=$server pactl list short sinks >&2; PULSE_SERVER=$server pactl list short sources >&2
    tail -n 20 "$work"/pipewire*.log "$work/wireplumber.log" >&2; return 1
  fi
  export CORVANTA_PIPEWIRE_SERVER=$server
}

peers_stop() {
  local pid entry status
  # A peer that ended by itself (a crashed server leaves no line in its log)
  # explains the failures after it. Asked of all before any is stopped: one
  # ends when another does.
  for pid in $peers_pids; do
    kill -0 "$pid" 2>/dev/null && continue
    wait "$pid" 2>/dev/null; status=$?
    for entry in $peers_names; do
      [ "${entry%%=*}" = "$pid" ] && echo "peers: ${entry#*=} had ended before the tests did (status $status)" >&2
    done
  done
  for pid in $peers_pids; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  peers_pids=""
  peers_names=""
  return 0
}
