# Shared by the screen recording benchmarks (sourced, not run): the build,
# a private headless desktop with a helper program drawing on it, the
# wrapper that runs one side of a comparison, the recorder's strings and the
# per-file figures.
#
# The sourcing script sets ROOT, BUILD and SECONDS_RECORDED, then calls
# recording_bench_start TARGETS... -- DESKTOP_OPTIONS... and
# recording_bench_helper COMMAND...; afterwards it has $work (removed at
# exit unless KEEP_WORK is set), $XSERVER_PID and $work/side.sh.

# Builds TARGETS, starts the desktop with DESKTOP_OPTIONS and writes side.sh.
recording_bench_start() {
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD" --target tamblor-bench-convert tamblor-compare "${targets[@]}" -j2 >/dev/null

  work="$(mktemp -d)"
  helper=""
  trap recording_bench_cleanup EXIT
  eval "$("$ROOT/scripts/desktop-start" "$@")"
  XSERVER_PID="$(awk '$2 == "Xvfb" { print $1 }' "$TAMBLOR_DESKTOP_DIR/pids")"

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
}

recording_bench_cleanup() {
  [ -n "$helper" ] && kill "$helper" 2>/dev/null && wait "$helper" 2>/dev/null
  [ -n "${TAMBLOR_DESKTOP_DIR:-}" ] && "$ROOT/scripts/desktop-stop"
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}

# Starts the program that draws on the desktop and waits until it says
# "ready".
recording_bench_helper() {
  "$@" >"$work/helper.out" &
  helper=$!
  for _ in $(seq 100); do grep -q ready "$work/helper.out" 2>/dev/null && break; sleep 0.1; done
}

# The recorder's output string (with the native AAC encoder), limited to the
# recorded time.
recorder_output() {
  echo "-c:a aac -strict experimental -b:a 192k -ar 44100   -max_muxing_queue_size 999999 -metadata title=Tamblor -c:v libx264rgb  -preset   ultrafast  -b:v 1000k   -g 15 -tune zerolatency -vsync vfr   -t $SECONDS_RECORDED"
}

# The recorder's input string at RATE frames a second.
recorder_input() {
  echo "-f gdicapture -pause_pointer {pause_flag} -capture_offset 2,2 -capture_flags +showframe+client+cursor -s 1920,1080 -framerate $1 -ar 44100 -ac 2 -sample_fmt s16"
}

# The ffmpeg command line in the configuration that keeps every frame, at
# RATE, into FILE.
ffmpeg_recording() {
  echo ffmpeg -nostdin -nostats -y -thread_queue_size 256 -f x11grab -framerate "$1" -video_size 1920x1080 \
    -i "$DISPLAY.0" -f pulse -sample_rate 44100 -channels 2 -fragment_size 3528 -i default \
    -c:v libx264rgb -preset ultrafast -b:v 1000k -g 15 -c:a aac -b:a 192k -ar 44100 -t "$SECONDS_RECORDED" "$2"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Per-file figures of LOG and FILE recorded at RATE: frames written,
# duplicates, distinct frames against the slots, audio start - video start
# (ms), video and audio durations (s), frames the device reports lost.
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
  # leaves a gap that the encoder fills with a duplicate (or, held by its
  # time stamps, no frame at all): the frames delivered are the frames
  # written minus the duplicates.
  ffprobe -v error -show_entries stream=codec_type,start_time,duration -of csv=p=0 "$file" |
    awk -F, -v frames="$frames" -v dup="$dup" -v lost="$lost" -v expected="$((rate * SECONDS_RECORDED))" '
      $1 == "video" { vs = $2; vd = $3 } $1 == "audio" { as = $2; ad = $3 }
      END {
        delivered = 100 * (frames - dup) / expected
        printf "%d %d %.2f %.1f %.3f %.3f %d\n", frames, dup, delivered, 1000 * (as - vs), vd, ad, lost
      }'
}

# The engine's side of a comparison into ENGINE_SIDE (INPUT and OUTPUT set),
# its files and logs named LABEL-N.
engine_side() {
  ENGINE_SIDE=("$work/side.sh" "$work" "$1" "$XSERVER_PID" "$BUILD/bench/tamblor-bench-convert" --loglevel verbose
    -i "$INPUT" "video=0:audio=-1" -o "$OUTPUT" "$work/$1.mp4")
}

# The median over the files LABEL-*.x of the X server's CPU seconds per
# recorded second.
xserver_cpu() {
  local hz
  hz="$(getconf CLK_TCK)"
  for f in "$work/$1"-*.x; do awk -v hz="$hz" -v s="$SECONDS_RECORDED" '{ printf "%.4f\n", $1 / hz / s }' "$f"; done |
    median
}
