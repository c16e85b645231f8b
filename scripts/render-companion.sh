#!/bin/bash
# Renders veilpane's companion surfaces under a private Xvfb into a PNG: the
# trim around one game rectangle and the wisp (observing) in another, caught
# while the trim's first deposits drift along its edges.
# Usage: scripts/render-companion.sh [output.png]   (default overlay/docs/companion.png)
# Needs a built tree (CORVANTA_BUILD_DIR, default build/), Xvfb and ffmpeg.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANTA_BUILD_DIR:-$root/build}
out=${1:-$root/overlay/docs/companion.png}
program="$build/veilpane"
[ -x "$program" ] || { echo "render-companion: $program is not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/veilpane-render.XXXXXX")
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

width=960 height=540
Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "render-companion: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1

# A transparent page, so that only the companion shows.
printf '<!doctype html><html><body style="background:transparent"></body></html>\n' >"$work/blank.html"
export OVERLAY_URL="file://$work/blank.html"

# One veilpane per surface; each reads its commands from a FIFO kept open.
start() {  # name, game rectangle (top-left x y w h), companion frame
  local fifo="$work/$1.in"
  mkfifo "$fifo"
  "$program" <"$fifo" >"$work/$1.out" 2>"$work/$1.log" &
  pids+=($!)
  exec {fd}>"$fifo"
  printf '%s\n' '{"cmd":"setVisible","visible":true}' \
    "{\"cmd\":\"setGameRect\",\"rect\":{\"x\":$2,\"y\":$3,\"width\":$4,\"height\":$5}}" \
    "{\"cmd\":\"pushNativeCompanion\",\"handoffId\":1,\"frame\":$6}" >&$fd
}
start trim 40 40 560 380 '{"v":1,"surface":"trim","seq":1,"hue":185,"arousal":0.7,"speed":"fast"}'
start wisp 650 230 270 240 '{"v":1,"surface":"wisp","seq":1,"hue":285,"arousal":0.8,"observing":true,"speed":"fast"}'

# Both acknowledged: the frames are applied. The edges' deposits swell about
# 1.4 s after the trim's construction.
for _ in $(seq 100); do
  [ -s "$work/trim.out" ] && [ -s "$work/wisp.out" ] && break
  sleep 0.1
done
sleep 1.2
mkdir -p "$(dirname "$out")"
ffmpeg -loglevel error -f x11grab -draw_mouse 0 -video_size "${width}x${height}" -i "$DISPLAY" -frames:v 1 -y "$out"
echo "render-companion: wrote $out"
