#!/usr/bin/env bash
# Crash-safe recording benchmark, two parts in one run:
#
# 1. Finishing: a 60-minute recording as the recorder writes it (1920x1080,
#    15 fps, libx264rgb ultrafast 1000k, a key frame every 15 frames, AAC
#    192k, one fragment a key frame) is turned into an ordinary MP4 with its
#    index in front by the recorder's stream-copy task (the engine, through
#    tamblor-bench-convert, with the recorder's finishing options), against
#    the ffmpeg command line given the same arguments: seconds and peak
#    memory.
# 2. The cost of writing fragments while recording: the same 60 s lavfi
#    source encoded with the recorder's settings into a fragmented MP4 and
#    into a plain one, both by the engine: CPU seconds and their ratio.
#
# The 60-minute recording is made in advance: one minute encoded from lavfi
# sources, then copied sixty times end to end (concat, no re-encoding) into
# one fragmented file, so that it has the recorder's packets without an
# hour of encoding. It is kept in $TAMBLOR_BENCH_CACHE (default
# /tmp/tamblor-bench-finish) for later runs.
#
# Usage: bench/finish-60min.sh [--rounds N]   (default 3 rounds for part 1;
#        part 2 runs once)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TAMBLOR_BUILD_DIR:-$ROOT/build}"
CACHE="${TAMBLOR_BENCH_CACHE:-/tmp/tamblor-bench-finish}"
ROUNDS=3
if [ "${1:-}" = "--rounds" ] && [ -n "${2:-}" ]; then ROUNDS="$2"; fi

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target tamblor-bench-convert tamblor-compare -j2 >/dev/null
CONVERT="$BUILD/bench/tamblor-bench-convert"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$CACHE"

# The recorder's output string (its AAC choice on a machine without the
# external encoders) and what it appends for crash safety; the finishing
# task's input and output options. Keep in step with
# app/recorder/SessionStrings.cpp and app/recorder/RecordingRecovery.cpp.
RECORDER_OPTIONS="-c:a aac -strict experimental -b:a 192k -ar 44100 -max_muxing_queue_size 999999 -metadata title=Tamblor -c:v libx264rgb -preset ultrafast -b:v 1000k -g 15"
CRASH_SAFE="-flush_packets 1 -movflags +frag_keyframe+empty_moov+default_base_moof"
FINISH_INPUT="-fflags +discardcorrupt"
FINISH_OUTPUT="-map 0 -c copy -movflags +faststart -f mp4"

VIDEO="testsrc2=size=1920x1080:rate=15:duration=60"
AUDIO="sine=frequency=440:duration=60"

minute="$CACHE/minute.mp4"
hour="$CACHE/hour-fragmented.mp4"
if [ ! -s "$hour" ]; then
  echo "making the 60-minute recording in $CACHE (once)..." >&2
  # shellcheck disable=SC2086
  "$CONVERT" -i "-f lavfi" "$VIDEO" -i "-f lavfi" "$AUDIO" -o "$RECORDER_OPTIONS" "$minute"
  : >"$CACHE/list.txt"
  for _ in $(seq 60); do echo "file '$minute'" >>"$CACHE/list.txt"; done
  "$CONVERT" -i "-f concat -safe 0" "$CACHE/list.txt" -o "-map 0 -c copy $CRASH_SAFE -f mp4" "$hour.part"
  mv "$hour.part" "$hour"
fi
echo "the recording: $(du -h "$hour" | cut -f1), $(ffprobe -v error -show_entries format=duration -of csv=p=0 "$hour") s" >&2

echo "== finishing a 60-minute recording (stream copy, index moved to the front)"
# shellcheck disable=SC2086
"$ROOT/bench/compare" --rounds "$ROUNDS" \
  --label engine -- \
    "$CONVERT" -i "$FINISH_INPUT" "$hour" -o "$FINISH_OUTPUT" "$work/engine.mp4" \
  --vs --label ffmpeg -- \
    ffmpeg -nostdin -v error -y $FINISH_INPUT -i "$hour" $FINISH_OUTPUT "$work/ffmpeg.mp4"
rm -f "$work/engine.mp4" "$work/ffmpeg.mp4"

echo "== writing fragments while recording: 60 s encoded, fragmented against plain MP4 (engine both)"
"$ROOT/bench/compare" --rounds 1 \
  --label fragmented --recorded 60 -- \
    "$CONVERT" -i "-f lavfi" "$VIDEO" -i "-f lavfi" "$AUDIO" -o "$RECORDER_OPTIONS $CRASH_SAFE" "$work/fragmented.mp4" \
  --vs --label plain --recorded 60 -- \
    "$CONVERT" -i "-f lavfi" "$VIDEO" -i "-f lavfi" "$AUDIO" -o "$RECORDER_OPTIONS" "$work/plain.mp4"
