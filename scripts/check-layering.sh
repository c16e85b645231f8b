#!/bin/sh
# Fails when a source file includes a layer above its own, or when system
# windowing/audio/codec headers appear outside src/platform/.
# Layers, bottom to top: util, platform, app, service. Inside service, the
# state store and the recording session know nothing of each other, and the
# recording session nothing of the modes built on it (recorder, self-tests);
# the HTTP server lies below the API (route table and handlers), the API
# below the service host, and store-root matching (games/) below both.
set -eu
src=${1:-$(dirname "$0")/../src}
status=0

complain() { echo "layering: $1" >&2; status=1; }

check_dir() {  # <dir> <forbidden include prefixes...>
  dir=$1; shift
  [ -d "$src/$dir" ] || return 0
  for prefix in "$@"; do
    hits=$(grep -rEn "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$prefix/" "$src/$dir" 2>/dev/null || true)
    [ -z "$hits" ] || complain "$dir must not include $prefix/:
$hits"
  done
}

check_dir util platform app service
check_dir platform app service
check_dir app service
check_dir service/store service/recording service/recorder service/selftest
check_dir service/recording service/store service/recorder service/selftest
# The HTTP server knows nothing of the API above it (the route table and the
# handlers), nor of what installs its hooks (service host, uploader).
check_dir service/http service/api service/host service/upload
# The API (route table and handlers) lies below the service host and beside
# the upload pipeline: it reaches both only through the server's hook table.
check_dir service/api service/host service/upload
# Store-root matching is pure path logic under both the API and the host.
check_dir service/games platform app service/store service/recording service/recorder service/selftest \
  service/encoder service/http service/api service/host service/upload
# The upload pipeline reaches the service only through the store and the hook
# table; the host wires it in.
check_dir service/upload service/host service/api service/recording service/recorder service/selftest

# System headers of the platform layer. libavformat is allowed in the MP4 writer only.
sys_hits=$(grep -rEln '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(X11/|pulse/|x264\.h|libavcodec/|libswscale/|libswresample/)' "$src" \
  | grep -v "^$src/platform/" || true)
[ -z "$sys_hits" ] || complain "system media/windowing headers outside src/platform/:
$sys_hits"
fmt_hits=$(grep -rEln '^[[:space:]]*#[[:space:]]*include[[:space:]]*<libavformat/' "$src" \
  | grep -v -E "/(hybrid_mp4_muxer|mp4_writer)[^/]*$" || true)
[ -z "$fmt_hits" ] || complain "libavformat outside the MP4 writer:
$fmt_hits"

# veilpane shares nothing with corvanta-core at run time: overlay/ neither
# includes a header of src/ nor links one of its libraries. It compiles in
# the one whole-buffer write helper (util/fd_io) instead of repeating it.
overlay=$(dirname "$src")/overlay
if [ -d "$overlay" ]; then
  inc_hits=$(grep -rEn '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<](util|platform|app|service)/' "$overlay" \
    | grep -v '"util/fd_io\.h"' || true)
  [ -z "$inc_hits" ] || complain "overlay/ must not include anything of src/:
$inc_hits"
  lib_hits=$(grep -rEn 'corvanta_[a-z_]+' "$overlay" --include=CMakeLists.txt | grep -v 'corvanta_warnings' || true)
  [ -z "$lib_hits" ] || complain "overlay/ must not link corvanta-core's libraries:
$lib_hits"
fi

exit $status
