#!/usr/bin/env bash
# Frame hooks benchmark: what the hooks cost, and that they cost nothing
# while no hook is assigned. A 1280x720, 30 fps, 10-second lavfi source is
# encoded with the recorder's video settings, side by side through
# bench/compare:
#   1. this build, no hook assigned, against a build of BASE (default:
#      35f0f3c, the last engine before the hooks);
#   2. this build, no hook assigned, against the same with an input video
#      hook and an output frame hook assigned (--hooks).
#
# Usage: bench/hooks-720p30.sh [--rounds N] [--base COMMIT]   (default 3)
# The base is built once into $TAMBLOR_BASE_BUILD (default build-base/ of
# this checkout) from a copy of its tree (git archive); later runs reuse it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TAMBLOR_BUILD_DIR:-$ROOT/build}"
BASE_BUILD="${TAMBLOR_BASE_BUILD:-$ROOT/build-base}"
ROUNDS=3
BASE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) ROUNDS="$2"; shift 2 ;;
    --base) BASE="$2"; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--base COMMIT]" >&2; exit 2 ;;
  esac
done
# The last commit before the frame hooks entered the conversion run.
if [ -z "$BASE" ]; then BASE="35f0f3c"; fi
BASE="$(git -C "$ROOT" rev-parse --verify "$BASE^{commit}")"

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" --target tamblor-bench-convert tamblor-compare -j2 >/dev/null

# The base: its source next to its build, rebuilt only when BASE changes.
if [ "$(cat "$BASE_BUILD/.base-commit" 2>/dev/null || true)" != "$BASE" ]; then
  rm -rf "$BASE_BUILD"
  mkdir -p "$BASE_BUILD/src"
  git -C "$ROOT" archive "$BASE" | tar -x -C "$BASE_BUILD/src"
  cmake -S "$BASE_BUILD/src" -B "$BASE_BUILD/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  echo "$BASE" >"$BASE_BUILD/.base-commit"
fi
echo "building the base ($BASE) into $BASE_BUILD ..." >&2
cmake --build "$BASE_BUILD/build" --target tamblor-bench-convert -j2 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

SOURCE="testsrc=size=1280x720:rate=30:duration=10"
OUTPUT_OPTIONS="-max_muxing_queue_size 999999 -c:v libx264rgb -preset ultrafast -b:v 1000k -g 15"

echo "# 1. no hook assigned: this build (hooks) against the base (before)"
"$ROOT/bench/compare" --rounds "$ROUNDS" \
  --label hooks --recorded 10 -- \
    "$BUILD/bench/tamblor-bench-convert" -i "-f lavfi" "$SOURCE" -o "$OUTPUT_OPTIONS" "$work/hooks.mp4" \
  --vs --label before --recorded 10 -- \
    "$BASE_BUILD/build/bench/tamblor-bench-convert" -i "-f lavfi" "$SOURCE" -o "$OUTPUT_OPTIONS" "$work/before.mp4"

echo "# 2. this build: no hook assigned against hooks assigned"
"$ROOT/bench/compare" --rounds "$ROUNDS" \
  --label unassigned --recorded 10 -- \
    "$BUILD/bench/tamblor-bench-convert" -i "-f lavfi" "$SOURCE" -o "$OUTPUT_OPTIONS" "$work/unassigned.mp4" \
  --vs --label assigned --recorded 10 -- \
    "$BUILD/bench/tamblor-bench-convert" --hooks -i "-f lavfi" "$SOURCE" -o "$OUTPUT_OPTIONS" "$work/assigned.mp4"
