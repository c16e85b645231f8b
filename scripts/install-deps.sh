#!/bin/sh
# Installs the Debian packages a command needs, and only those:
#   install-deps.sh run    building and running corvanta-core (scripts/run.sh)
#   install-deps.sh try    run, and the tools the README's "Try it" uses
#   install-deps.sh test   all of the above, and what the test suite needs
#                          (scripts/run-tests.sh)
# Idempotent: does nothing (and needs no network) when everything is present.
# Never removes a package: when apt would remove one to install what is
# missing (installing the PulseAudio daemon on a PipeWire desktop removes
# pipewire-alsa, for one), it says which and why, and installs nothing.
set -eu

# corvanta-core's build: the compiler and build tools, and the libraries
# CMake looks for (cmake/CorvantaDependencies.cmake). At run time the
# service needs only the user's X display and sound server (PulseAudio or
# PipeWire's pipewire-pulse, both reached through libpulse).
RUN_PACKAGES="
  g++ cmake ninja-build pkg-config ccache
  libcpp-httplib-dev nlohmann-json3-dev libssl-dev zlib1g-dev libbrotli-dev
  libboost-dev
  libsqlite3-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libx264-dev
  libx11-dev libxext-dev libxfixes-dev libxtst-dev libxcomposite-dev
  libxres-dev libxrandr-dev libxi-dev libxdamage-dev
  libpulse-dev
"

# The README's "Try it": curl for the API, xclock (x11-apps) as the window
# to record, ffmpeg to measure the recording's sound.
TRY_PACKAGES="
  curl x11-apps ffmpeg
"

# The tests, benchmarks and veilpane: GoogleTest and Google Benchmark, a
# private Xvfb, PulseAudio daemon and PipeWire (with its pipewire-pulse and
# WirePlumber, on a session bus of its own: scripts/peers.sh), GTK 3 and
# WebKitGTK for veilpane, Node.js for the page bridge's tests, wrk for the
# API benchmark, nss_wrapper for a password database of the tests' own;
# clang with its sanitizer and libFuzzer runtime and llvm-14's symbolizer for
# the HTTP tests under AddressSanitizer and UndefinedBehaviorSanitizer and
# the request fuzzer; the sqlite3 tool, the other program that holds the
# state database locked in the service's tests.
TEST_PACKAGES="
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth pulseaudio pulseaudio-utils openssl procps sqlite3
  pipewire wireplumber pipewire-pulse dbus-daemon
  libgtk-3-dev libwebkit2gtk-4.1-dev nodejs
  libcairo2-dev
  wrk
  libnss-wrapper
  clang libclang-rt-14-dev llvm-14
"

case "${1:-}" in
  run) PACKAGES=$RUN_PACKAGES ;;
  try) PACKAGES="$RUN_PACKAGES $TRY_PACKAGES" ;;
  test) PACKAGES="$RUN_PACKAGES $TRY_PACKAGES $TEST_PACKAGES" ;;
  *)
    echo "usage: install-deps.sh run|try|test" >&2
    exit 2
    ;;
esac

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1; then
  SUDO="sudo"
else
  echo "install-deps: missing packages:$missing (run as root or install sudo)" >&2
  exit 1
fi

echo "install-deps: installing$missing" >&2
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq

# What apt would remove to install them, asked beforehand (a simulation
# changes nothing); when it would remove anything, each missing package is
# asked about alone, to say which one is the cause.
removes() {
  # shellcheck disable=SC2086
  apt-get -s -q --no-install-recommends install $1 2>/dev/null | sed -n 's/^Remv \([^ ]*\).*/\1/p' | tr '\n' ' '
}
if [ -n "$(removes "$missing")" ]; then
  for p in $missing; do
    gone=$(removes "$p")
    if [ -n "$gone" ]; then
      echo "install-deps: installing $p would remove ${gone% } (they conflict with it)" >&2
    fi
  done
  echo "install-deps: nothing was installed: this command never removes a package. Install the packages above" >&2
  echo "  yourself if you mean to replace what they remove." >&2
  exit 1
fi

# --no-remove: should apt still want to remove anything, it stops instead.
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends --no-remove $missing >/dev/null
