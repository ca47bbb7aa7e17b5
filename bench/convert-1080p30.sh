#!/usr/bin/env bash
# Conversion benchmark: a 1920x1080, 30 fps, 20-second lavfi test source
# encoded with the recorder's video settings (libx264rgb, preset ultrafast,
# 1000k, a key frame every 15 frames) into MP4, by the engine
# (tamblor-bench-convert) and by the ffmpeg command line given the same
# arguments, side by side through bench/compare.
#
# Usage: bench/convert-1080p30.sh [--rounds N]   (default 3 rounds)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TAMBLOR_BUILD_DIR:-$ROOT/build}"
ROUNDS=3
if [ "${1:-}" = "--rounds" ] && [ -n "${2:-}" ]; then ROUNDS="$2"; fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target tamblor-bench-convert tamblor-compare -j2 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

SOURCE="testsrc=size=1920x1080:rate=30:duration=20"
# The video half of the recorder's output string.
OUTPUT_OPTIONS="-max_muxing_queue_size 999999 -metadata title=Tamblor -c:v libx264rgb -preset ultrafast -b:v 1000k -g 15"

# shellcheck disable=SC2086
"$ROOT/bench/compare" --rounds "$ROUNDS" \
  --label engine --recorded 20 -- \
    "$BUILD/bench/tamblor-bench-convert" -i "-f lavfi" "$SOURCE" -o "$OUTPUT_OPTIONS" "$work/engine.mp4" \
  --vs --label ffmpeg --recorded 20 -- \
    ffmpeg -nostdin -v error -y -f lavfi -i "$SOURCE" $OUTPUT_OPTIONS "$work/ffmpeg.mp4"
