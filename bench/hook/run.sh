#!/usr/bin/env bash
# The cost of `kestrune run -- true` against a minimal C program that spawns
# `true` and waits for it, both started without a shell.
# The target is a ratio of at most 1.5.
# Usage: bench/hook/run.sh [BUILD_DIR]   (default: build; RUNS=N sets the runs, 300)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
bin=$(cd "${1:-$top/../build}" && pwd)/kestrune
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/spawn" "$here/spawn.c"
KESTRUNE_HOME="$work/data" "$top/compare.sh" --runs "${RUNS:-300}" \
  "$work/spawn true" "$bin run -- true"
