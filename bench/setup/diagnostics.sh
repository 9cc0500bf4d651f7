#!/usr/bin/env bash
# `kestrune diagnostics` on a computer with nothing installed: against a site
# that answers at once (the baseline) and a site that refuses connections, in
# one hyperfine run; then once against an address that never answers, which
# the site client's time-out bounds.
# Usage: bench/setup/diagnostics.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-$top/../build}" && pwd)
cmake --build "$build" --target kestrune >/dev/null
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server"; rm -rf "$work"' EXIT
mkdir -p "$work/home"
export HOME="$work/home" KESTRUNE_NO_BROWSER=1 KESTRUNE_TOKEN=kst_benchmark_token
unset KESTRUNE_HOME CODEX_HOME CLAUDE_CODE_REMOTE CODEX_INTERNAL_ORIGINATOR_OVERRIDE \
  CLOUD_AGENT_ALL_SECRET_NAMES
cd "$work/home"

python3 "$here/site.py" "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
"$top/compare.sh" --runs 30 "$build/kestrune diagnostics --url http://127.0.0.1:$port" \
  "$build/kestrune diagnostics --url http://127.0.0.1:1"
echo "A site that never answers (${BLACKHOLE:=10.255.255.1}):"
/usr/bin/time -f "%e s" "$build/kestrune" diagnostics --url "http://$BLACKHOLE" >/dev/null || true
