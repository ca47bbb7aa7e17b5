#!/usr/bin/env bash
# Typical desktop recording benchmark: the whole 1920x1080 screen with sound
# while text is typed at a human pace into a terminal-like window and a
# clock ticks (tamblor-bench-typist), the rest of the screen still, recorded
# at 30 fps for 60 s
#   - by the engine with the recorder's input and output strings, and
#   - by the ffmpeg command line with x11grab and pulse in the configuration
#     that keeps every frame,
# side by side through bench/compare, on a private headless desktop started
# and stopped here.
#
# Usage: bench/typical-desktop.sh [--rounds N] [--rate R] [--seconds S]
#
# Besides bench/compare's medians it prints, per side, the medians over the
# rounds of: the frames written (a picture held by its time stamps is not
# written again), the video's and the sound's durations and how far the
# video's is from the recorded time, in frames; and the X server's CPU
# seconds per recorded second.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TAMBLOR_BUILD_DIR:-$ROOT/build}"
ROUNDS=3
RATE=30
SECONDS_RECORDED=60
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    --rate) RATE="$2"; shift 2 ;;
    --seconds) SECONDS_RECORDED="$2"; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--rate R] [--seconds S]" >&2; exit 2 ;;
  esac
done

# shellcheck source=bench/recording-common.sh
. "$ROOT/bench/recording-common.sh"
recording_bench_start tamblor-bench-typist --
recording_bench_helper "$BUILD/bench/tamblor-bench-typist"
OUTPUT="$(recorder_output)"
INPUT="$(recorder_input "$RATE")"

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $ROUNDS rounds, ${SECONDS_RECORDED} s at $RATE fps; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
engine_side engine
"$ROOT/bench/compare" --rounds "$ROUNDS" \
  --label engine --recorded "$SECONDS_RECORDED" -- "${ENGINE_SIDE[@]}" \
  --vs --label ffmpeg --recorded "$SECONDS_RECORDED" -- \
    "$work/side.sh" "$work" ffmpeg "$XSERVER_PID" $(ffmpeg_recording "$RATE" "$work/ffmpeg.mp4")

echo
printf '%-8s %8s %9s %9s %16s %14s\n' side frames video_s audio_s video_off_frames xserver_cpu/s
for side in engine ffmpeg; do
  for f in "$work/$side"-*.mp4; do figures "${f%.mp4}.log" "$f" "$RATE"; done >"$work/$side.figures"
  # frames, video duration, audio duration, |video - recorded| in frames
  awk -v s="$SECONDS_RECORDED" -v r="$RATE" '{ d = $5 - s; if (d < 0) d = -d; print $1, $5, $6, d * r }' \
    "$work/$side.figures" >"$work/$side.columns"
  printf '%-8s' "$side"
  for column in 1 2 3 4; do
    printf ' %s' "$(awk -v c=$column '{ print $c }' "$work/$side.columns" | median)"
  done
  printf ' %s\n' "$(xserver_cpu "$side")"
  sed 's/^/    round: /' "$work/$side.columns"
done
echo
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
