#!/usr/bin/env bash
# The cost of `kestrune run -- true` against a minimal C program that spawns
# `true` and waits for it. Usage: bench/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build}" && pwd)/kestrune
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/spawn" "$here/spawn.c"
KESTRUNE_HOME="$work/data" "$here/compare.sh" --runs 300 "$work/spawn true" "$bin run -- true"
