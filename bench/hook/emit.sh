#!/usr/bin/env bash
# The hook's speed: `kestrune emit` for a typical Claude Code PreToolUse payload
# against a minimal C program that reads stdin and appends one line to a file.
# Usage: bench/hook/emit.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
bin=$(cd "${1:-$top/../build}" && pwd)/kestrune
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/append" "$here/append.c"
# A subagent launch: PreToolUse for the Task tool, which records one line,
# as the baseline does.
cat > "$work/payload.json" <<'JSON'
{"session_id":"7f6c1e52-3b1d-4e0c-9a51-0c8d2e0f4b11","transcript_path":"/home/dev/.claude/projects/-home-dev-src-app/7f6c1e52-3b1d-4e0c-9a51-0c8d2e0f4b11.jsonl","cwd":"/home/dev/src/app","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":"Task","tool_input":{"description":"Find the flaky test","prompt":"Run the suite three times and report which tests fail only sometimes, with their error output.","subagent_type":"general-purpose"},"tool_use_id":"toolu_01HkWq3Xg8cTz6mY2r9vJb4P"}
JSON
echo "ldd $bin:"
ldd "$bin" | sed 's/^/  /'
KESTRUNE_HOME="$work/data" "$top/compare.sh" --stdin "$work/payload.json" --runs "${RUNS:-300}" \
  "$work/append $work/baseline.jsonl" \
  "$bin emit --provider claude-code"
