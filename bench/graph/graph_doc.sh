#!/usr/bin/env bash
# The web viewer's document for EVENTS events (default 100,000) in SESSIONS
# sessions (default 100): folding the events alone against building the live
# document of one session (the fold included), in one hyperfine run; then the
# in-process breakdown for 100 sessions and for one.
# Usage: bench/graph/graph_doc.sh [BUILD_DIR] [EVENTS] [SESSIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-$top/../build}" && pwd)
events=${2:-100000} sessions=${3:-100}
cmake --build "$build" --target bench_graph_doc >/dev/null
"$top/compare.sh" --runs 10 "$build/bench_graph_doc --fold $events $sessions" \
  "$build/bench_graph_doc --document $events $sessions"
"$build/bench_graph_doc" "$events"
