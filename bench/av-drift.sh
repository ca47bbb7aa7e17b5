#!/usr/bin/env bash
# Sound against picture over a long recording: a flash on the screen and a
# beep into the default output once a second (tamblor-av-marks), recorded
# at the same time
#   - by the engine (tamblor-convert with the capture device, 640x360 at
#     30 fps, the sound of the default output's monitor: "audio=system"),
#   - by the ffmpeg command line (x11grab and pulse from the same monitor,
#     20 ms fragments),
# and, in a second run, with the microphone mixed in (ours: "audio=mic+system";
# ffmpeg: two pulse inputs and amix), on a private headless desktop started
# and stopped here. Each file's marks are read back (tamblor-av-offsets):
# the beep's offset from its flash at the start and at the end, the drift
# between the two and the worst offset, in milliseconds, side by side.
#
# Usage: bench/av-drift.sh [--minutes M] [--sounds "system mixed"]   (default 60 minutes)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TAMBLOR_BUILD_DIR:-$ROOT/build}"
MINUTES=60
SOUNDS="system mixed"
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) MINUTES="$2"; shift 2 ;;
    --sounds) SOUNDS="$2"; shift 2 ;;
    *) echo "usage: $0 [--minutes M] [--sounds \"system mixed\"]" >&2; exit 2 ;;
  esac
done
SECONDS_RECORDED=$((MINUTES * 60))

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target tamblor-convert tamblor-av-marks tamblor-av-offsets -j2 >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [ -n "${TAMBLOR_DESKTOP_DIR:-}" ] && "$ROOT/scripts/desktop-stop"
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

eval "$("$ROOT/scripts/desktop-start" --no-compositor)"
# The desktop's microphone and what its default output plays.
MIC=sine_rt
MONITOR="$(pactl get-default-sink).monitor"

printf '%-8s %-8s %6s %9s %9s %9s %9s\n' side sound marks start_ms end_ms drift_ms worst_ms
for sound in $SOUNDS; do
  case "$sound" in
    system)
      ours="video=0:audio=system"
      theirs=(-f pulse -sample_rate 44100 -channels 2 -fragment_size 3528 -i "$MONITOR")
      mix=() ;;
    mixed)
      ours="video=0:audio=mic+system"
      theirs=(-f pulse -sample_rate 44100 -channels 2 -fragment_size 3528 -i "$MIC"
              -f pulse -sample_rate 44100 -channels 2 -fragment_size 3528 -i "$MONITOR")
      mix=(-filter_complex "[1:a][2:a]amix=inputs=2:normalize=0[a]" -map 0:v -map "[a]") ;;
    *) echo "unknown sound $sound" >&2; exit 2 ;;
  esac
  "$BUILD/bench/tamblor-av-marks" --seconds $((SECONDS_RECORDED + 5)) --at 100,100 --size 64 >"$work/marks.out" &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/marks.out" 2>/dev/null && break; sleep 0.1; done
  # Both start within the first second, before the first mark. A background
  # job of a script ignores SIGINT: the engine is stopped by SIGTERM.
  timeout -s TERM "$SECONDS_RECORDED" "$BUILD/app/tamblor-convert" --loglevel warning \
    --input "$ours" --input-options "-f gdicapture -framerate 30 -capture_offset 0,0 -s 640,360 -capture_flags 0" \
    --output "$work/ours-$sound.mp4" \
    --output-options "-c:v libx264rgb -preset ultrafast -g 30 -c:a aac -b:a 128k -ar 44100" \
    >"$work/ours-$sound.out" 2>"$work/ours-$sound.log" &
  oursPid=$!
  pids+=($oursPid)
  ffmpeg -nostdin -nostats -v warning -y -thread_queue_size 256 -f x11grab -framerate 30 -video_size 640x360 \
    -i "$DISPLAY.0+0,0" "${theirs[@]}" "${mix[@]}" -t "$SECONDS_RECORDED" \
    -c:v libx264rgb -preset ultrafast -g 30 -c:a aac -b:a 128k -ar 44100 "$work/ffmpeg-$sound.mp4" \
    2>"$work/ffmpeg-$sound.log" &
  theirsPid=$!
  pids+=($theirsPid)
  wait "$oursPid" || true
  wait "$theirsPid" || true
  wait "${pids[0]}" 2>/dev/null || true
  pids=()
  for side in ours ffmpeg; do
    "$BUILD/bench/tamblor-av-offsets" "$work/$side-$sound.mp4" 100,100 64 >"$work/$side-$sound.offsets" || true
    value() { awk -v k="$1" '$1 == k { print $2 }' "$work/$side-$sound.offsets"; }
    printf '%-8s %-8s %6s %9s %9s %9s %9s\n' "$side" "$sound" "$(value marks)" "$(value start_ms)" \
      "$(value end_ms)" "$(value drift_ms)" "$(value worst_ms)"
  done
done
