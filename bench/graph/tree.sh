#!/usr/bin/env bash
# `kestrune tree --all` over 200 sessions and 500,000 events against python3
# merely parsing the same lines with json.loads, in one hyperfine run; then the
# tree's peak memory against the logs' size.
# Usage: bench/graph/tree.sh [BUILD_DIR] [EVENTS] [SESSIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
bin=$(cd "${1:-$top/../build}" && pwd)/kestrune
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$top/make_logs.py" "$work/data" "${2:-500000}" "${3:-200}"
size=$(du -sb "$work/data/events" | cut -f1)
echo "logs: $(ls "$work/data/events" | wc -l) files, $((size / 1000000)) MB"
cat > "$work/parse.py" <<'PY'
import json, os, sys
d = sys.argv[1]
for name in os.listdir(d):
    with open(os.path.join(d, name), encoding="utf-8") as f:
        for line in f:
            json.loads(line)
PY
export KESTRUNE_HOME="$work/data" KESTRUNE_NOW=2026-02-01T00:00:00Z
"$top/compare.sh" --runs 5 "python3 $work/parse.py $work/data/events" "$bin tree --all"
peak=$(/usr/bin/time -f %M "$bin" tree --all 2>&1 >/dev/null | tail -1)
echo "peak memory: $((peak / 1000)) MB for $((size / 1000000)) MB of logs (ratio $(awk -v p="$peak" -v s="$size" 'BEGIN { printf "%.2f", p * 1024 / s }'))"
