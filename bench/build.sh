#!/usr/bin/env bash
# What CI costs: clones this checkout into a temporary folder and runs
# .ci/run there, with an empty compiler cache, under /usr/bin/time. Prints the
# wall time and the CPU-minutes (user + system) of the whole run and of each
# of its steps; then the same again held to 2 cores with taskset, as CI may be.
# The packages must be installed already (.ci/install installs only what is
# missing, so that step costs nothing here).
# Usage: bench/build.sh [--one | --two]   (only the run on every core, or on two)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {  # LABEL [taskset args...]
  local label=$1; shift
  rm -rf "$work/clone" "$work/ccache"
  git clone -q "$here" "$work/clone"
  # The page's tests need the npm packages; npm's own cache makes this cheap.
  local steps="$work/steps-$label"
  : > "$steps"
  echo "== $label: .ci/run in a fresh clone"
  if ! CCACHE_DIR="$work/ccache" KESTRUNE_CI_TIMES="$steps" /usr/bin/time -f "%e %U %S" -o "$work/whole" \
      "$@" "$work/clone/.ci/run" > "$work/log-$label" 2>&1; then
    echo "   .ci/run failed; the end of its output:"; tail -30 "$work/log-$label"; exit 1
  fi
  awk '{ printf "   %-28s %7.1f min wall %7.1f CPU-min\n", $1, $2 / 60, ($3 + $4) / 60 }' "$steps"
  awk '{ printf "   %-28s %7.1f min wall %7.1f CPU-min\n", "whole", $1 / 60, ($2 + $3) / 60 }' "$work/whole"
}

[ "${1:-}" = --two ] || run "all-$(nproc)-cores"
[ "${1:-}" = --one ] || run "2-cores" taskset -c 0,1
