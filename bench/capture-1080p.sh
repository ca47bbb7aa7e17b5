#!/usr/bin/env bash
# Screen recording benchmark: the whole 1920x1080 screen with sound, while a
# picture scrolls over all of it at 60 Hz (every pixel changes every frame),
# recorded for 20 s at 15, 30 and 60 fps
#   - by the engine with the recorder's input and output strings
#     (tamblor-bench-convert: the capture device "gdicapture", libx264rgb,
#     AAC), and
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
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    --rates) RATES="$2"; shift 2 ;;
    --seconds) SECONDS_RECORDED="$2"; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--rates \"15 30 60\"] [--seconds S]" >&2; exit 2 ;;
  esac
done

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target tamblor-bench-convert tamblor-bench-floor tamblor-compare tamblor-bench-scroller -j2 >/dev/null

work="$(mktemp -d)"
scroller=""
cleanup() {
  [ -n "$scroller" ] && kill "$scroller" 2>/dev/null && wait "$scroller" 2>/dev/null
  [ -n "${TAMBLOR_DESKTOP_DIR:-}" ] && "$ROOT/scripts/desktop-stop"
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

# The desktop without its compositor: it would composite every scrolled frame
# once more, for both sides alike, and only add noise.
eval "$("$ROOT/scripts/desktop-start" --no-compositor)"
XSERVER_PID="$(awk '$2 == "Xvfb" { print $1 }' "$TAMBLOR_DESKTOP_DIR/pids")"
"$BUILD/bench/tamblor-bench-scroller" 1920x1080 60 >"$work/scroller.out" &
scroller=$!
for _ in $(seq 100); do grep -q ready "$work/scroller.out" 2>/dev/null && break; sleep 0.1; done

# Runs one side once: the command's standard error to LABEL-N.log, its
# standard output to LABEL-N.out, its file kept as LABEL-N.mp4, the X
# server's CPU ticks during the run in LABEL-N.x.
cat >"$work/side.sh" <<'SIDE'
#!/usr/bin/env bash
work="$1" label="$2" xpid="$3"; shift 3
n=0
while [ -e "$work/$label-$n.log" ]; do n=$((n + 1)); done
ticks() { awk '{ print $14 + $15 }' "/proc/$xpid/stat"; }
before="$(ticks)"
status=0
"$@" >"$work/$label-$n.out" 2>"$work/$label-$n.log" || status=$?
echo $(( $(ticks) - before )) >"$work/$label-$n.x"
mv "$work/$label.mp4" "$work/$label-$n.mp4" 2>/dev/null || true
exit $status
SIDE
chmod +x "$work/side.sh"

# The recorder's output string (with the native AAC encoder), limited to the
# recorded time.
OUTPUT="-c:a aac -strict experimental -b:a 192k -ar 44100   -max_muxing_queue_size 999999 -metadata title=Tamblor -c:v libx264rgb  -preset   ultrafast  -b:v 1000k   -g 15   -t $SECONDS_RECORDED"

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Per-file figures: distinct frames, audio start - video start (ms), video
# and audio durations (s).
figures() {
  local log="$1" file="$2" rate="$3"
  local line frames dup
  line="$(tr '\r' '\n' <"$log" | grep -E 'frame= *[0-9]+' | tail -n 1)"
  frames="$(sed -E 's/.*frame= *([0-9]+).*/\1/' <<<"$line")"
  dup="$(grep -oE 'dup=[0-9]+' <<<"$line" | cut -d= -f2 || true)"
  dup="${dup:-0}"
  # What the capture device itself reports losing: skipped slots and frames
  # dropped against the real-time buffer (the ffmpeg command line has no
  # such messages).
  local lost
  lost="$(awk '/We lost [0-9]+ frames/ { for (i = 1; i < NF; i++) if ($i == "lost") n += $(i + 1) }
               /frame dropped!/ { n++ } END { print n + 0 }' "$log")"
  # Both sides keep the capture clock's stamps, so a frame not delivered
  # leaves a gap that the encoder fills with a duplicate: the frames
  # delivered are the frames written minus the duplicates.
  ffprobe -v error -show_entries stream=codec_type,start_time,duration -of csv=p=0 "$file" |
    awk -F, -v frames="$frames" -v dup="$dup" -v lost="$lost" -v expected="$((rate * SECONDS_RECORDED))" '
      $1 == "video" { vs = $2; vd = $3 } $1 == "audio" { as = $2; ad = $3 }
      END {
        delivered = 100 * (frames - dup) / expected
        printf "%d %d %.2f %.1f %.3f %.3f %d\n", frames, dup, delivered, 1000 * (as - vs), vd, ad, lost
      }'
}

# The engine's side of a comparison into ENGINE_SIDE, its files and logs
# named $1-N.
engine_side() {
  ENGINE_SIDE=("$work/side.sh" "$work" "$1" "$XSERVER_PID" "$BUILD/bench/tamblor-bench-convert" --loglevel verbose
    -i "$INPUT" "video=0:audio=-1" -o "$OUTPUT" "$work/$1.mp4")
}

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $ROUNDS rounds, ${SECONDS_RECORDED} s per recording; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for rate in $RATES; do
  echo
  echo "## $rate fps"
  INPUT="-f gdicapture -pause_pointer {pause_flag} -capture_offset 2,2 -capture_flags +showframe+client+cursor -s 1920,1080 -framerate $rate -ar 44100 -ac 2 -sample_fmt s16"
  rm -f "$work"/engine-* "$work"/ffmpeg-* "$work"/engine2-* "$work"/floor-*
  engine_side engine
  "$ROOT/bench/compare" --rounds "$ROUNDS" \
    --label engine --recorded "$SECONDS_RECORDED" -- "${ENGINE_SIDE[@]}" \
    --vs --label ffmpeg --recorded "$SECONDS_RECORDED" -- \
      "$work/side.sh" "$work" ffmpeg "$XSERVER_PID" \
      ffmpeg -nostdin -nostats -y -thread_queue_size 256 -f x11grab -framerate "$rate" -video_size 1920x1080 \
        -i "$DISPLAY.0" -f pulse -sample_rate 44100 -channels 2 -fragment_size 3528 -i default \
        -c:v libx264rgb -preset ultrafast -b:v 1000k -g 15 -c:a aac -b:a 192k -ar 44100 -t "$SECONDS_RECORDED" \
        "$work/ffmpeg.mp4" | tee "$work/vs-ffmpeg.table"
  hz="$(getconf CLK_TCK)"
  printf '%-8s %8s %6s %10s %12s %9s %9s %11s %14s\n' side frames dup delivered% a-v_start_ms video_s audio_s device_lost xserver_cpu/s
  for side in engine ffmpeg; do
    for f in "$work/$side"-*.mp4; do figures "${f%.mp4}.log" "$f" "$rate"; done >"$work/$side.figures"
    for f in "$work/$side"-*.x; do awk -v hz="$hz" -v s="$SECONDS_RECORDED" '{ printf "%.4f\n", $1 / hz / s }' "$f"; done \
      >"$work/$side.xcpu"
    printf '%-8s' "$side"
    for column in 1 2 3 4 5 6 7; do
      printf ' %s' "$(awk -v c=$column '{ print $c }' "$work/$side.figures" | median)"
    done
    printf ' %s\n' "$(median <"$work/$side.xcpu")"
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
  for side in floor engine2; do
    for f in "$work/$side"-*.x; do awk -v hz="$hz" -v s="$SECONDS_RECORDED" '{ printf "%.4f\n", $1 / hz / s }' "$f"; done \
      >"$work/$side.xcpu"
  done
  field() { grep -ohE "(^| )$1=[^ ]+" "$work"/floor-*.out | cut -d= -f2; }
  printf '%-8s %8s %8s %11s %8s %14s\n' floor "$(field frames | median)" "$(field skipped | median)" \
    "$(field frames | awk -v expected="$((rate * SECONDS_RECORDED))" '{ printf "%.2f\n", 100 * $1 / expected }' | median)" \
    "$(field audio_s | median)" "$(median <"$work/floor.xcpu")"
  printf '%-8s %8s %8s %11s %8s %14s\n' engine - - - - "$(median <"$work/engine2.xcpu")"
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
