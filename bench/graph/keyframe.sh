#!/usr/bin/env bash
# Packing and reading back the fold state of EVENTS random events (default
# 100,000): folding them alone against folding them, packing the state into
# keyframe events and joining and reading those back, in one hyperfine run;
# then the in-process breakdown of the keyframe's steps.
# Usage: bench/graph/keyframe.sh [BUILD_DIR] [EVENTS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-$top/../build}" && pwd)
events=${2:-100000}
cmake --build "$build" --target bench_keyframe >/dev/null
"$top/compare.sh" --runs 10 "$build/bench_keyframe --fold $events" \
  "$build/bench_keyframe --keyframe $events"
"$build/bench_keyframe" "$events"
