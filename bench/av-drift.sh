#!/usr/bin/env bash
# Sound against picture over a long recording: a flash on the screen and a
# beep into the default output once a second (tamblor-av-marks), recorded
# at the same time
#   - by the engine (tamblor-convert with the capture device, 640x360 at
#     30 fps, the sound of the default output's monitor: "audio=system"),
#   - by the ffmpeg command line (x11grab and pulse from the same monitor,
#     20 ms fragments, stopped by its own -t),
# and, in a second run, with the microphone mixed in (ours: "audio=mic+system";
# ffmpeg: two pulse inputs and amix) and a 5 kHz beep played into the
# microphone at the same moments, on a private headless desktop started and
# stopped here. Each file's marks are read back (tamblor-av-offsets): the
# beep's offset from its flash at the start and at the end, the drift
# between the two and the worst offset, in milliseconds, side by side; for
# the mixed run also the microphone's beep against the system's at the end
# (mic-sys_ms, positive: the microphone's comes later).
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
# The desktop's microphone and what its default output plays. The
# microphone is the monitor of the sink "tone440" (remapped): beeps played
# into that sink are its marks.
MIC=sine_rt
MIC_SINK=tone440
MONITOR="$(pactl get-default-sink).monitor"
# The marks begin 3 s after their start (2 s of silence while their streams
# settle); both recordings start with them and run this much longer.
LEAD=3

# value FILE KEY: a summary value of tamblor-av-offsets' output.
value() { awk -v k="$2" '$1 == k { print $2 }' "$1"; }

printf '%-7s %-6s %6s %9s %9s %9s %9s %12s\n' side sound marks start_ms end_ms drift_ms worst_ms mic-sys_ms
for sound in $SOUNDS; do
  marks=("$BUILD/bench/tamblor-av-marks" --seconds $((SECONDS_RECORDED + 2)) --at 100,100 --size 64)
  case "$sound" in
    system)
      ours="video=0:audio=system"
      theirs=(-f pulse -sample_rate 44100 -channels 2 -fragment_size 3528 -i "$MONITOR")
      mix=() ;;
    mixed)
      ours="video=0:audio=mic+system"
      # A click in each source: the same beeps at 5 kHz into the microphone.
      marks+=(--also-sink "$MIC_SINK" --also-frequency 5000)
      theirs=(-f pulse -sample_rate 44100 -channels 2 -fragment_size 3528 -i "$MIC"
              -f pulse -sample_rate 44100 -channels 2 -fragment_size 3528 -i "$MONITOR")
      mix=(-filter_complex "[1:a][2:a]amix=inputs=2:normalize=0[a]" -map 0:v -map "[a]") ;;
    *) echo "unknown sound $sound" >&2; exit 2 ;;
  esac
  "${marks[@]}" >"$work/marks.out" &
  marksPid=$!
  pids+=($marksPid)
  # Both record as the recorder does, each frame at its own time
  # ("-vsync vfr"). The engine is stopped as the recorder stops it, and
  # waited for: it finishes the file then.
  "$BUILD/app/tamblor-convert" --loglevel warning \
    --input "$ours" --input-options "-f gdicapture -framerate 30 -capture_offset 0,0 -s 640,360 -capture_flags 0" \
    --output "$work/ours-$sound.mp4" \
    --output-options "-c:v libx264rgb -preset ultrafast -g 30 -vsync vfr -c:a aac -b:a 128k -ar 44100" \
    >"$work/ours-$sound.out" 2>"$work/ours-$sound.log" </dev/null &
  oursPid=$!
  pids+=($oursPid)
  ffmpeg -nostdin -nostats -v warning -y -thread_queue_size 256 -f x11grab -framerate 30 -video_size 640x360 \
    -i "$DISPLAY.0+0,0" "${theirs[@]}" "${mix[@]}" -t $((SECONDS_RECORDED + LEAD)) \
    -c:v libx264rgb -preset ultrafast -g 30 -vsync vfr -c:a aac -b:a 128k -ar 44100 "$work/ffmpeg-$sound.mp4" \
    2>"$work/ffmpeg-$sound.log" &
  theirsPid=$!
  pids+=($theirsPid)
  sleep $((SECONDS_RECORDED + LEAD))
  kill -TERM "$oursPid"
  wait "$oursPid" || echo "tamblor-convert ended with status $? (see $work/ours-$sound.log)" >&2
  wait "$theirsPid" || echo "ffmpeg ended with status $? (see $work/ffmpeg-$sound.log)" >&2
  wait "$marksPid" 2>/dev/null || true
  pids=()
  for side in ours ffmpeg; do
    offsets="$work/$side-$sound.offsets"
    "$BUILD/bench/tamblor-av-offsets" "$work/$side-$sound.mp4" 100,100 64 >"$offsets" || true
    between=-
    if [ "$sound" = mixed ]; then
      # Against the same flashes, so that the picture's frame steps cancel.
      "$BUILD/bench/tamblor-av-offsets" "$work/$side-$sound.mp4" 100,100 64 5000 >"$offsets.mic" || true
      mic="$(value "$offsets.mic" end_ms)"
      system="$(value "$offsets" end_ms)"
      [ -n "$mic" ] && [ -n "$system" ] && between="$(awk -v a="$mic" -v b="$system" 'BEGIN { printf "%.1f", a - b }')"
    fi
    printf '%-7s %-6s %6s %9s %9s %9s %9s %12s\n' "$side" "$sound" "$(value "$offsets" marks)" \
      "$(value "$offsets" start_ms)" "$(value "$offsets" end_ms)" "$(value "$offsets" drift_ms)" \
      "$(value "$offsets" worst_ms)" "$between"
  done
done
