#!/usr/bin/env bash
# `kestrune snapshot --out x.png` of a session with 31 cards (the session and
# 30 agents, each with a purpose and a headline, and a task list), as a whole
# process, against `rsvg-convert --zoom 2` of the same picture's SVG, in one
# hyperfine run; prints the ratio of the medians (below 1: snapshot is faster).
# Usage: bench/view/snapshot_png.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
bin=$(cd "${1:-$top/../build}" && pwd)/kestrune
runs=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/events"
python3 - "$work/data/events/claude-code-bench.jsonl" <<'PY'
import json, sys
node = "claude-code:5f2c1a9e-bench"
src = {"provider": "claude-code", "adapter": "claude-code@1"}
lines, n = [], 0
def add(node_id, type_, data, parent=None):
    global n
    n += 1
    env = {"v": 1, "id": "01JX%022d" % n, "ts": "2026-03-01T10:%02d:%02d.000Z" % (n // 60, n % 60),
           "type": type_, "node": node_id, "source": src, "data": data}
    if parent:
        env["parent"] = parent
    lines.append(json.dumps(env, separators=(",", ":")))
add(node, "session.started", {"cwd": "/home/dev/src/payments", "source": "startup"})
add(node, "status", {"state": "working", "title": "Refactor the billing service",
                     "summary": "Splitting the invoice module"})
add(node, "tasks.updated", {"items": [
    {"id": str(k), "text": "Step %d of the refactoring plan" % k,
     "status": "completed" if k < 4 else "in_progress" if k == 4 else "pending"}
    for k in range(9)]})
for a in range(30):
    call = "toolu_%d" % a
    add(node, "spawn.requested", {"call_id": call, "kind": "agent", "agent_type": "Explore",
                                  "purpose": "Look into part %d of the code base and report back" % a,
                                  "background": False})
    agent = "%s/a%02d" % (node, a)
    add(agent, "agent.spawned", {"agent_type": "Explore"}, parent=node)
    add(agent, "status", {"state": "working", "summary": "Reading files under src/part%d" % a})
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY
export KESTRUNE_HOME="$work/data" KESTRUNE_NOW=2026-03-01T10:45:00Z
"$bin" snapshot --session claude-code:5f2c1a9e-bench --out "$work/x.svg" >/dev/null
cards=$(grep -o 'rx="10"' "$work/x.svg" | wc -l)
echo "picture: $cards cards, $(grep -o 'height="[0-9]*"' "$work/x.svg" | head -1)"
out=$(mktemp)
trap 'rm -rf "$work" "$out"' EXIT
hyperfine --warmup 3 --runs "$runs" --shell=none --export-csv "$out" \
  --prepare "rm -f $work/a.png $work/b.png" \
  -n rsvg-convert "rsvg-convert --zoom 2 $work/x.svg -o $work/a.png" \
  -n snapshot "$bin snapshot --session claude-code:5f2c1a9e-bench --out $work/b.png"
awk -F, 'NR == 2 { b = $4 } NR == 3 { c = $4 }
  END { printf "median rsvg-convert %.1f ms, snapshot %.1f ms, ratio %.3f\n", b * 1000, c * 1000, c / b }' "$out"
