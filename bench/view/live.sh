#!/usr/bin/env bash
# The live view on the 100,000 events of 200 sessions of bench/graph/tree.sh's data:
# the first frame of `tail --all | head` against `tree --all | head`, both
# through the same shell pipe in one hyperfine run; then what a redraw after
# one new event reads.
# Usage: bench/view/live.sh [BUILD_DIR] [EVENTS] [SESSIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-$top/../build}" && pwd)
bin=$build/kestrune
cmake --build "$build" --target bench_live >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$top/make_logs.py" "$work/data" "${2:-100000}" "${3:-200}"
export KESTRUNE_HOME="$work/data" KESTRUNE_NOW=2026-02-01T00:00:00Z
# Until `kestrune tail` is on the command line, bench_live runs the same view.
if "$bin" tail --help >/dev/null 2>&1; then tail="$bin tail --all"; else tail="$build/bench_live frames"; fi
"$top/compare.sh" --runs 10 "sh -c '$bin tree --all | head'" "sh -c '$tail | head'"
"$build/bench_live" redraw
