#!/usr/bin/env bash
# The web viewer on the 100,000 events of 200 sessions that bench/graph/tree.sh
# makes: a live /api/graph (asked with curl, whose own start-up counts too)
# against `kestrune tree --all` on the same folder, in one hyperfine run; then,
# in turn with `tree --all` in one run, a live /api/graph with nothing
# changed, the first after one appended event and a past step; the viewer's
# CPU while 3 pages are open and a writer appends 20 events a second for 30 s,
# and its peak memory; then how long an append takes to reach each of 200 open
# event streams.
# Usage: bench/view/view.sh [BUILD_DIR] [EVENTS] [SESSIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-$top/../build}" && pwd)
cmake --build "$build" --target kestrune bench_view >/dev/null
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server"; rm -rf "$work"' EXIT
python3 "$top/make_logs.py" "$work/data" "${2:-100000}" "${3:-200}"
export KESTRUNE_HOME="$work/data" KESTRUNE_NOW=2026-02-01T00:00:00Z KESTRUNE_NO_BROWSER=1
size=$(du -sb "$work/data/events" | cut -f1)

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$build/bench_view" serve "$work/data/events" "$port" >/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$work/data/view-$port.json" ] && break; sleep 0.1; done
key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["key"])' "$work/data/view-$port.json")
"$top/compare.sh" --runs 20 "$build/kestrune tree --all" \
  "curl -sf -o /dev/null -H X-Kestrune-Key:$key http://127.0.0.1:$port/api/graph"
"$build/bench_view" pages "$port" "$key" "$server" 3 30 20 "$work/data/events/bench-pages.jsonl"
peak=$(awk '/VmHWM/ { print $2 }' "/proc/$server/status")
echo "viewer peak memory: $((peak / 1000)) MB for $((size / 1000000)) MB of logs (ratio $(awk -v p="$peak" -v s="$size" 'BEGIN { printf "%.2f", p * 1024 / s }'))"
kill "$server"; server=""

"$build/bench_view" requests "$work/data/events" "$build/kestrune" 20 | grep -v '^Kestrune viewer\|^Reading\|^Press'
"$build/bench_view" streams "$work/data/events" 200 20 | tail -1
