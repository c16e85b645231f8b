#!/bin/sh
# Installs the Debian packages needed to build, run and test corvanta-core
# and veilpane (GTK 3, WebKitGTK; Node.js runs the page bridge's tests;
# x11-apps gives the README's "Try it" its window, xclock; libboost-dev the
# local API's Asio and Beast, header-only; for the tests only: clang with its
# sanitizer and libFuzzer runtime and llvm-14's symbolizer, for the HTTP
# tests under AddressSanitizer and UndefinedBehaviorSanitizer and the
# request fuzzer).
# Idempotent: does nothing (and needs no network) when everything is present.
set -eu

PACKAGES="
  g++ cmake ninja-build pkg-config ccache
  libcpp-httplib-dev nlohmann-json3-dev libssl-dev zlib1g-dev libbrotli-dev
  libboost-dev
  libsqlite3-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libx264-dev
  libx11-dev libxext-dev libxfixes-dev libxtst-dev libxcomposite-dev
  libxres-dev libxrandr-dev libxi-dev libxdamage-dev
  libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth pulseaudio pulseaudio-utils ffmpeg openssl procps
  x11-apps
  libgtk-3-dev libwebkit2gtk-4.1-dev nodejs
  libcairo2-dev
  wrk
  curl
  clang libclang-rt-14-dev llvm-14
"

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
export DEBIAN_FRONTEND=noninteractive
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
