#!/usr/bin/env bash
# Wayland screen recording benchmark: the headless Wayland desktop's whole
# screen, set to 1920x1080, showing tamblor-wl-pattern in flash mode (every
# pixel changes 30 times a second), recorded with sound for S seconds
#   - by the engine through the portal and PipeWire with the recorder's input
#     and output strings at 30 fps (tamblor-bench-convert), and
#   - by wf-recorder (wlroots screencopy, no portal; records a frame whenever
#     the screen changes) with the recorder's libx264rgb options (preset,
#     bit rate, key frame distance, tune),
# in turns on one desktop in one run, ROUNDS rounds (the first side taking
# turns). Prints per round and side: CPU seconds per recorded second, peak
# memory, the pictures written to the file and the frames a player shows at
# 30 a second (the engine holds a picture that did not change by its time
# stamps instead of writing it again) against 30 a second of the recorded
# time; then per side the medians and the engine's CPU against
# wf-recorder's. With --perf, the engine's first round runs under
# `perf record -g` (its report in the bench folder, perf.report).
#
# Usage: bench/wayland-portal.sh [--rounds N] [--seconds S] [--perf]
#        (defaults: 3 rounds, 20 s; builds tamblor-bench-convert and
#        tamblor-wl-pattern in build/)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build"
ROUNDS=3
SECONDS_RECORDED=20
PERF=0
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    --seconds) SECONDS_RECORDED="$2"; shift 2 ;;
    --perf) PERF=1; shift ;;
    *) echo "usage: $0 [--rounds N] [--seconds S] [--perf]" >&2; exit 2 ;;
  esac
done
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ && "$SECONDS_RECORDED" =~ ^[1-9][0-9]*$ ]] || { echo "rounds and seconds are whole numbers" >&2; exit 2; }
command -v wf-recorder >/dev/null || { echo "wf-recorder is missing: run scripts/install-deps" >&2; exit 1; }
[ "$PERF" = 0 ] || command -v perf >/dev/null || { echo "perf is missing" >&2; exit 1; }
cmake --build "$BUILD" --target tamblor-bench-convert tamblor-wl-pattern -j2 >/dev/null

eval "$("$ROOT/scripts/wayland-desktop-start")"
trap '"$ROOT/scripts/wayland-desktop-stop"' EXIT
RUN="$ROOT/scripts/wayland-run"
"$RUN" swaymsg output HEADLESS-1 mode 1920x1080@60Hz >/dev/null
for _ in $(seq 50); do
  "$RUN" swaymsg -r -t get_outputs | grep -q '"width": 1920' && break
  sleep 0.1
done
DIR="$TAMBLOR_WAYLAND_DIR/bench"
install -d -o "$TAMBLOR_WAYLAND_USER" "$DIR"
install -o "$TAMBLOR_WAYLAND_USER" "$BUILD/bench/tamblor-bench-convert" "$BUILD/tests/wayland/tamblor-wl-pattern" "$DIR/"
"$RUN" "$DIR/tamblor-wl-pattern" --mode flash --fps 30 \
  --duration $((ROUNDS * (SECONDS_RECORDED + 15) * 2 + 30)) >"$DIR/pattern.log" 2>&1 &
PATTERN=$!
# Its first frame may come at the size of the compositor's first answer.
for _ in $(seq 100); do
  tail -n 1 "$DIR/pattern.log" | grep -q -E "^(ready|resized) 1920x1080" && break
  sleep 0.1
done
tail -n 1 "$DIR/pattern.log" | grep -q -E "^(ready|resized) 1920x1080" ||
  { echo "the pattern client is not full screen at 1920x1080: $(cat "$DIR/pattern.log")" >&2; exit 1; }

OUTPUT="-c:a aac -strict experimental -b:a 192k -ar 44100   -max_muxing_queue_size 999999 -c:v libx264rgb  -preset   ultrafast  -b:v 1000k   -g 15 -tune zerolatency -vsync vfr   "
INPUT="-f gdicapture -pause_pointer {pause_flag} -capture_offset 0,0 -capture_flags +showframe+client+cursor -framerate 30 -ar 44100 -ac 2 -sample_fmt s16"
RESULTS="$DIR/results"
: >"$RESULTS"
# Runs one side for SECONDS_RECORDED, stopped as a user stops it (SIGINT)
# so that it finishes its file, and appends "name cpu-per-second peak-MB
# written shown expected" to RESULTS.
measure() {
  local name="$1" round="$2"; shift 2
  local file="$DIR/$name-$round.mp4"
  rm -f "$file"
  "$RUN" /usr/bin/time -f "%U %S %M" -o "$DIR/$name.time" timeout -s INT "$SECONDS_RECORDED" "$@" "$file" \
    >"$DIR/$name-$round.log" 2>&1 || true
  # (time puts "Command exited with non-zero status" first when stopped.)
  read -r user system peak < <(tail -n 1 "$DIR/$name.time")
  local duration written shown
  duration="$(ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 "$file" || echo 0)"
  written="$(ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$file" || echo 0)"
  shown="$(ffmpeg -v error -i "$file" -map 0:v -vf fps=30 -f null - -progress pipe:1 2>/dev/null | sed -n 's/^frame=//p' | tail -n 1)"
  awk -v n="$name" -v r="$round" -v u="$user" -v s="$system" -v m="$peak" -v d="$duration" -v w="$written" -v sh="${shown:-0}" \
      -v want="$SECONDS_RECORDED" 'BEGIN {
    printf "round %d %-12s CPU %.2f s for %.2f s: %.3f CPU-s a second; peak %.0f MB; %d pictures written, %d frames shown at 30 fps = %.2f%% of %d\n",
      r, n, u + s, d, (u + s) / d, m / 1024, w, sh, 100 * sh / (30 * d), 30 * d
    print n, (u + s) / d, m / 1024, w, sh, 30 * d >> "'"$RESULTS"'" }'
}
tamblor() {
  local prefix=()
  [ "$PERF" = 1 ] && [ "$1" = 1 ] && prefix=(perf record -g -e cpu-clock -o "$DIR/perf.data" --)
  measure tamblor "$1" "${prefix[@]}" "$DIR/tamblor-bench-convert" -i "$INPUT" "video=0:audio=-1" -o "$OUTPUT"
}
wfrecorder() {
  measure wf-recorder "$1" wf-recorder -a -c libx264rgb -p preset=ultrafast -p b=1000k -p g=15 -p tune=zerolatency -f
}
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then tamblor "$round"; wfrecorder "$round"; else wfrecorder "$round"; tamblor "$round"; fi
done
kill "$PATTERN" 2>/dev/null || true
if [ "$PERF" = 1 ] && [ -f "$DIR/perf.data" ]; then
  "$RUN" perf report -i "$DIR/perf.data" --no-children --stdio --percent-limit 1 >"$DIR/perf.report" 2>/dev/null || true
  echo "perf report: $DIR/perf.report (kept until the desktop stops: copy it)"
  cp "$DIR/perf.report" "${TMPDIR:-/tmp}/wayland-portal-perf.report" 2>/dev/null && echo "copied to ${TMPDIR:-/tmp}/wayland-portal-perf.report"
fi
awk '
  function median(a, n,   i, j, t) {
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { k = $1; n[k]++; cpu[k, n[k]] = $2; mem[k, n[k]] = $3; shown[k, n[k]] = 100 * $5 / $6 }
  END {
    for (k in n) {
      for (i = 1; i <= n[k]; ++i) { c[i] = cpu[k, i]; m[i] = mem[k, i]; s[i] = shown[k, i] }
      mc[k] = median(c, n[k]); mm[k] = median(m, n[k]); ms[k] = median(s, n[k])
      printf "median %-12s %.3f CPU-s a second; peak %.0f MB; %.2f%% of the frames shown\n", k, mc[k], mm[k], ms[k]
    }
    if (mc["wf-recorder"] > 0) printf "engine CPU / wf-recorder CPU: %.2f (goal <= 0.9)\n", mc["tamblor"] / mc["wf-recorder"]
  }' "$RESULTS"
