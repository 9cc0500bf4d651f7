#!/usr/bin/env bash
# Times COMMAND against BASELINE in one hyperfine run and prints the ratio of
# their medians (COMMAND / BASELINE; below 1 means COMMAND is faster).
# Both run directly (hyperfine -N), without hyperfine's shell and its
# correction for it, which is noisy next to a command of a millisecond.
# With --stdin, FILE is the standard input of both, each started by the same
# `sh -c 'exec ... < FILE'`, so both pay the same small shell.
set -euo pipefail
usage() { echo "usage: $0 [--stdin FILE] [--runs N] 'BASELINE' 'COMMAND'" >&2; exit 2; }

stdin="" runs=()
while [ $# -gt 2 ]; do
  case $1 in
    --stdin) stdin=$2; shift 2 ;;
    --runs) runs=(--runs "$2"); shift 2 ;;
    *) usage ;;
  esac
done
[ $# -eq 2 ] || usage
base=$1 cmd=$2
if [ -n "$stdin" ]; then
  [ -r "$stdin" ] || { echo "$0: can't read $stdin" >&2; exit 1; }
  case $stdin$base$cmd in *\'*) echo "$0: no single quotes, please" >&2; exit 2 ;; esac
  base="sh -c 'exec $base < $stdin'" cmd="sh -c 'exec $cmd < $stdin'"
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine --warmup 3 ${runs[@]+"${runs[@]}"} --shell=none --export-csv "$out" -n baseline "$base" -n command "$cmd"
# CSV columns: command,mean,stddev,median,... in seconds.
awk -F, 'NR == 2 { b = $4 } NR == 3 { c = $4 }
  END { printf "median baseline %.3f ms, command %.3f ms, ratio %.3f\n", b * 1000, c * 1000, c / b }' "$out"
