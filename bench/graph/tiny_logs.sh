#!/usr/bin/env bash
# `kestrune tree --all` over many tiny logs (60,000 sessions of 1-4 lines by
# default), where the cost is per log rather than per line: a build against
# another one (an older build, say), in one hyperfine run.
# Usage: bench/graph/tiny_logs.sh BASELINE_BUILD_DIR [BUILD_DIR] [SESSIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BASELINE_BUILD_DIR [BUILD_DIR] [SESSIONS]" >&2; exit 2; }
base=$(cd "$1" && pwd)/kestrune
bin=$(cd "${2:-$top/../build}" && pwd)/kestrune
sessions=${3:-60000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$top/make_logs.py" "$work/data" $((sessions * 5 / 2)) "$sessions"
echo "logs: $(ls "$work/data/events" | wc -l) files, $(($(du -sb "$work/data/events" | cut -f1) / 1000000)) MB"
export KESTRUNE_HOME="$work/data" KESTRUNE_NOW=2026-02-01T00:00:00Z
cmp <("$base" tree --all) <("$bin" tree --all) && echo "the same output"
"$top/compare.sh" --runs 10 "$base tree --all" "$bin tree --all"
