#!/usr/bin/env bash
# The Codex turn end: `kestrune emit --provider codex` for a Stop whose turn
# record is already in the rollout, against a UserPromptSubmit of the same
# session (which reads the session index as well). The Stop reads the rollout
# once, finds the turn's context and must not wait.
# Usage: bench/hook/codex_stop.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
bin=$(cd "${1:-$top/../build}" && pwd)/kestrune
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

session=019a2b3c-4d5e-7f60-8a9b-0c1d2e3f4a5b
codex="$work/codex"
day="$codex/sessions/2025/12/10"
mkdir -p "$day" "$work/home"
rollout="$day/rollout-2025-12-10T10-00-00-$session.jsonl"

# A session index of 500 threads, and a rollout of nearly 512 KiB (the most
# the Stop reads of it) whose last turn's context record is already written.
for i in $(seq 1 500); do
  printf '{"id":"thread-%d","thread_name":"Thread %d","updated_at":"2025-12-10T10:00:00Z"}\n' "$i" "$i"
done > "$codex/session_index.jsonl"
printf '{"id":"%s","thread_name":"Fix the build"}\n' "$session" >> "$codex/session_index.jsonl"
printf '{"type":"session_meta","payload":{"id":"%s","cwd":"/home/dev/src/app"}}\n' "$session" > "$rollout"
pad=$(head -c 300 /dev/zero | tr '\0' x)
for i in $(seq 1 1300); do
  printf '{"type":"response_item","payload":{"type":"message","turn_id":"turn-%d","text":"%s"}}\n' "$((i / 20))" "$pad"
done >> "$rollout"
printf '{"type":"turn_context","payload":{"turn_id":"turn-last","collaboration_mode":{"mode":"default"}}}\n' >> "$rollout"

cat > "$work/stop.json" <<JSON
{"session_id":"$session","turn_id":"turn-last","transcript_path":"$rollout","cwd":"/home/dev/src/app","hook_event_name":"Stop","model":"gpt-5","permission_mode":"default","stop_hook_active":false,"last_assistant_message":"I fixed the build and ran the tests; all pass."}
JSON
cat > "$work/prompt.json" <<JSON
{"session_id":"$session","turn_id":"turn-last","transcript_path":"$rollout","cwd":"/home/dev/src/app","hook_event_name":"UserPromptSubmit","model":"gpt-5","permission_mode":"default","prompt":"Fix the build"}
JSON

echo "rollout: $(wc -c < "$rollout") bytes"
export CODEX_HOME="$codex" KESTRUNE_HOME="$work/data" HOME="$work/home"
"$top/compare.sh" --runs 300 \
  "sh -c 'exec $bin emit --provider codex < $work/prompt.json'" \
  "sh -c 'exec $bin emit --provider codex < $work/stop.json'"
