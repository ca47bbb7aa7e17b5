#!/usr/bin/env bash
# Wayland screen recording benchmark: the headless Wayland desktop's whole
# screen (1280x720, its only size) showing tamblor-wl-pattern in flash mode
# (every pixel changes 30 times a second), recorded with sound for S seconds
#   - by the engine through the portal and PipeWire with the recorder's input
#     and output strings at 30 fps (tamblor-bench-convert), and
#   - by wf-recorder (wlroots screencopy, no portal; records a frame whenever
#     the screen changes) with the recorder's libx264rgb options,
# one after the other in one run on one desktop. Prints, per side: CPU seconds
# per recorded second, peak memory, the frames in the file against 30 a
# second of its duration, and the file's streams.
#
# Usage: bench/wayland-portal.sh [SECONDS]   (default 20; build/ must hold
# the tamblor-bench-convert and tamblor-wl-pattern programs)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build"
SECONDS_RECORDED="${1:-20}"
command -v wf-recorder >/dev/null || { echo "wf-recorder is missing: run scripts/install-deps" >&2; exit 1; }
cmake --build "$BUILD" --target tamblor-bench-convert tamblor-wl-pattern -j2 >/dev/null

eval "$("$ROOT/scripts/wayland-desktop-start")"
trap '"$ROOT/scripts/wayland-desktop-stop"' EXIT
DIR="$TAMBLOR_WAYLAND_DIR/bench"
install -d -o "$TAMBLOR_WAYLAND_USER" "$DIR"
install -o "$TAMBLOR_WAYLAND_USER" "$BUILD/bench/tamblor-bench-convert" "$BUILD/tests/wayland/tamblor-wl-pattern" "$DIR/"
RUN="$ROOT/scripts/wayland-run"
"$RUN" "$DIR/tamblor-wl-pattern" --mode flash --fps 30 --duration $((SECONDS_RECORDED * 2 + 30)) >/dev/null 2>&1 &
PATTERN=$!
sleep 1

OUTPUT="-c:a aac -strict experimental -b:a 192k -ar 44100   -max_muxing_queue_size 999999 -c:v libx264rgb  -preset   ultrafast  -b:v 1000k   -g 15"
INPUT="-f gdicapture -pause_pointer {pause_flag} -capture_offset 0,0 -capture_flags +showframe+client+cursor -framerate 30 -ar 44100 -ac 2 -sample_fmt s16"
# CPU (user + system) and peak memory of the recording program; stopped as a
# user stops it (SIGINT), so that it finishes its file.
measure() {
  local name="$1"; shift
  "$RUN" /usr/bin/time -f "%U %S %M" -o "$DIR/$name.time" timeout -s INT "$SECONDS_RECORDED" "$@" \
    >"$DIR/$name.log" 2>&1 || true
  # (time puts "Command exited with non-zero status" first when stopped.)
  read -r user system peak < <(tail -n 1 "$DIR/$name.time")
  local file="$DIR/$name.mp4"
  local duration frames streams
  duration="$(ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 "$file" || echo 0)"
  frames="$(ffprobe -v error -select_streams v -show_entries stream=nb_frames -of csv=p=0 "$file" || echo 0)"
  streams="$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$file" | tr '\n' ' ')"
  awk -v n="$name" -v u="$user" -v s="$system" -v m="$peak" -v d="$duration" -v f="$frames" -v st="$streams" 'BEGIN {
    printf "%-12s CPU %.2f s for %.2f s recorded: %.3f CPU-s a second; peak %.0f MB; %d frames = %.1f%% of 30 a second; %s\n",
      n, u + s, d, (u + s) / d, m / 1024, f, 100 * f / (30 * d), st }'
}
measure tamblor "$DIR/tamblor-bench-convert" -i "$INPUT" "video=0:audio=-1" -o "$OUTPUT" "$DIR/tamblor.mp4"
measure wf-recorder wf-recorder -a -c libx264rgb -p preset=ultrafast -p b=1000k -p g=15 -f "$DIR/wf-recorder.mp4"
kill "$PATTERN" 2>/dev/null || true
