#!/usr/bin/env bash
# Screen recording benchmark: the whole 1920x1080 screen with sound, while a
# picture scrolls over all of it at 60 Hz (every pixel changes every frame),
# recorded for 20 s at 15, 30 and 60 fps
#   - by the engine with the recorder's input and output strings
#     (tamblor-bench-convert: the capture device "gdicapture", libx264rgb,
#     AAC) and a real-time buffer deep enough to keep every frame, and
#   - by the ffmpeg command line with x11grab and pulse in the configuration
#     that keeps every frame (an input queue of 256 packets, sound fragments
#     of 20 ms),
# side by side through bench/compare, on a private headless desktop started
# and stopped here. Then, per rate, the engine once more against the floor
# (tamblor-bench-floor: a shared-memory grab straight into libx264rgb with
# the same settings, AAC, no muxing: the least such a recording costs on this
# machine), through a second bench/compare, whose ratio column is
# engine/floor.
#
# Usage: bench/capture-1080p.sh [--rounds N] [--rates "15 30 60"] [--seconds S]
#                               [--rtbufsize SIZE]
#
# The engine's counterpart of ffmpeg's input queue is the capture device's
# real-time buffer, ten times the input's rtbufsize. Its default (30 MB,
# 3.6 pictures of 1920x1080, 60 ms at 60 fps) drops frames at 60 fps while
# the encoder is starting or the machine is busy for a moment; --rtbufsize
# (default 10M: 100 MB, 8 pictures queued before the first drop, 130 ms)
# gives the engine's input string that option. --rtbufsize "" leaves it out.
#
# Besides bench/compare's medians it prints, per rate and side, the medians
# over the rounds of: distinct frames in the file against the frames expected
# (frames written minus the duplicates that filled gaps), the frames the
# capture device reports lost (skipped slots, dropped frames), the start of the
# sound against the start of the video, both streams' durations, and the X
# server's CPU seconds per recorded second (the grabs are the X server's
# work; the scrolling picture costs the same on both sides). For the floor
# it lists the frames it grabbed and the slots it skipped, the sound it
# encoded and the X server's CPU, and one line with the CPU per recorded
# second of the floor, the engine (run against the floor) and ffmpeg, and
# the ratios engine/floor and ffmpeg/floor.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TAMBLOR_BUILD_DIR:-$ROOT/build}"
ROUNDS=3
RATES="15 30 60"
SECONDS_RECORDED=20
RTBUFSIZE=10M
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    --rates) RATES="$2"; shift 2 ;;
    --seconds) SECONDS_RECORDED="$2"; shift 2 ;;
    --rtbufsize) RTBUFSIZE="$2"; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--rates \"15 30 60\"] [--seconds S] [--rtbufsize SIZE]" >&2; exit 2 ;;
  esac
done

# shellcheck source=bench/recording-common.sh
. "$ROOT/bench/recording-common.sh"
# The desktop without its compositor: it would composite every scrolled frame
# once more, for both sides alike, and only add noise.
recording_bench_start tamblor-bench-floor tamblor-bench-scroller -- --no-compositor
recording_bench_helper "$BUILD/bench/tamblor-bench-scroller" 1920x1080 60
OUTPUT="$(recorder_output)"

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $ROUNDS rounds, ${SECONDS_RECORDED} s per recording, engine's rtbufsize ${RTBUFSIZE:-default}; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for rate in $RATES; do
  echo
  echo "## $rate fps"
  INPUT="$(recorder_input "$rate")${RTBUFSIZE:+ -rtbufsize $RTBUFSIZE}"
  rm -f "$work"/engine-* "$work"/ffmpeg-* "$work"/engine2-* "$work"/floor-*
  engine_side engine
  "$ROOT/bench/compare" --rounds "$ROUNDS" \
    --label engine --recorded "$SECONDS_RECORDED" -- "${ENGINE_SIDE[@]}" \
    --vs --label ffmpeg --recorded "$SECONDS_RECORDED" -- \
      "$work/side.sh" "$work" ffmpeg "$XSERVER_PID" $(ffmpeg_recording "$rate" "$work/ffmpeg.mp4") |
    tee "$work/vs-ffmpeg.table"
  printf '%-8s %8s %6s %10s %12s %9s %9s %11s %14s\n' side frames dup delivered% a-v_start_ms video_s audio_s device_lost xserver_cpu/s
  for side in engine ffmpeg; do
    for f in "$work/$side"-*.mp4; do figures "${f%.mp4}.log" "$f" "$rate"; done >"$work/$side.figures"
    printf '%-8s' "$side"
    for column in 1 2 3 4 5 6 7; do
      printf ' %s' "$(awk -v c=$column '{ print $c }' "$work/$side.figures" | median)"
    done
    printf ' %s\n' "$(xserver_cpu "$side")"
    # Every round, for the spread.
    sed 's/^/    round: /' "$work/$side.figures"
  done

  # The engine against the floor, in rounds of their own (the engine's
  # files and logs as engine2-N).
  echo
  echo "### engine vs floor, $rate fps"
  engine_side engine2
  "$ROOT/bench/compare" --rounds "$ROUNDS" \
    --label engine --recorded "$SECONDS_RECORDED" -- "${ENGINE_SIDE[@]}" \
    --vs --label floor --recorded "$SECONDS_RECORDED" -- \
      "$work/side.sh" "$work" floor "$XSERVER_PID" \
      "$BUILD/bench/tamblor-bench-floor" --seconds "$SECONDS_RECORDED" --rate "$rate" --size 1920x1080 \
        --audio-source default | tee "$work/vs-floor.table"
  # The floor's own summary line, one per round: frames grabbed, slots
  # skipped, sound seconds encoded.
  printf '%-8s %8s %8s %11s %8s %14s\n' side frames skipped delivered% audio_s xserver_cpu/s
  field() { grep -ohE "(^| )$1=[^ ]+" "$work"/floor-*.out | cut -d= -f2; }
  printf '%-8s %8s %8s %11s %8s %14s\n' floor "$(field frames | median)" "$(field skipped | median)" \
    "$(field frames | awk -v expected="$((rate * SECONDS_RECORDED))" '{ printf "%.2f\n", 100 * $1 / expected }' | median)" \
    "$(field audio_s | median)" "$(xserver_cpu floor)"
  printf '%-8s %8s %8s %11s %8s %14s\n' engine - - - - "$(xserver_cpu engine2)"
  cat "$work"/floor-*.out | sed 's/^/    round: /'
  cpu() { awk -v c="$2" '$1 == "cpu_per_recorded_s" { print $c }' "$1"; }
  floor_cpu="$(cpu "$work/vs-floor.table" 3)"
  awk -v f="$floor_cpu" -v e="$(cpu "$work/vs-floor.table" 2)" -v g="$(cpu "$work/vs-ffmpeg.table" 3)" -v r="$rate" '
    function ratio(a, b) { return (a + 0 > 0 && b + 0 > 0) ? sprintf("%.3f", a / b) : "n/a" }
    BEGIN {
      printf "cpu_per_recorded_s at %s fps: floor %s, engine %s, ffmpeg %s; engine/floor %s, ffmpeg/floor %s\n",
        r, f, e, g, ratio(e, f), ratio(g, f)
    }'
done
echo
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
