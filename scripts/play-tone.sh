#!/bin/bash
# Plays an endless sine tone (module-sine's: half scale, s16 mono 48 kHz)
# into <sink> of the server in PULSE_SERVER, paced by that server, for
# servers without module-sine (pipewire-pulse). Ends when killed: the player
# is this process, and its generator ends with it.
#   scripts/play-tone.sh <sink> <frequency in Hz>
set -euo pipefail
sink=$1 frequency=$2
[[ $frequency =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "play-tone: bad frequency '$frequency'" >&2; exit 2; }
exec pacat --raw --format=s16le --rate=48000 --channels=1 --client-name=corvanta-sine \
  --stream-name="${frequency}Hz" -d "$sink" \
  < <(exec ffmpeg -nostdin -loglevel error -f lavfi -i "aevalsrc=0.5*sin(2*PI*$frequency*t):s=48000:c=mono" \
        -f s16le pipe:1)
