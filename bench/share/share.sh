#!/usr/bin/env bash
# Sharing on bench/graph/tree.sh's data (100,000 events of 200 sessions): the time
# from start to the first accepted upload to the loopback fake site (fold,
# keyframe, trimmed text) against `kestrune tree --all` on the same folder, in
# one hyperfine run; then the CPU time of an idle cycle over 1,000 logs,
# sharing every session and sharing one session's tree.
# Usage: bench/share/share.sh [BUILD_DIR] [EVENTS] [SESSIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-$top/../build}" && pwd)
bin=$build/kestrune
cmake --build "$build" --target bench_share >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$top/make_logs.py" "$work/data" "${2:-100000}" "${3:-200}"
export KESTRUNE_HOME="$work/data" KESTRUNE_NOW=2026-02-01T00:00:00Z HOME="$work" KESTRUNE_NO_BROWSER=1
unset KESTRUNE_TOKEN HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy
"$top/compare.sh" --runs 10 "$bin tree --all" "$build/bench_share start $work/data"
python3 "$top/make_logs.py" "$work/idle" 20000 1000 >/dev/null
"$build/bench_share" idle "$work/idle" 600
"$build/bench_share" idle-tree "$work/idle" 600
