#!/usr/bin/env bash
# Times COMMAND against BASELINE in one hyperfine run and prints the ratio of
# their medians (COMMAND / BASELINE; below 1 means COMMAND is faster).
# With --stdin, FILE is the standard input of both, through the same shell.
# With --no-shell, both run directly (hyperfine -N), without a shell's cost.
set -euo pipefail
usage() { echo "usage: $0 [--stdin FILE] [--runs N] [--no-shell] 'BASELINE' 'COMMAND'" >&2; exit 2; }

stdin="" runs=() shell=()
while [ $# -gt 2 ]; do
  case $1 in
    --stdin) stdin=$2; shift 2 ;;
    --runs) runs=(--runs "$2"); shift 2 ;;
    --no-shell) shell=(--shell=none); shift ;;
    *) usage ;;
  esac
done
[ $# -eq 2 ] || usage
[ -z "$stdin" ] || [ ${#shell[@]} -eq 0 ] || usage
base=$1 cmd=$2
if [ -n "$stdin" ]; then
  [ -r "$stdin" ] || { echo "$0: can't read $stdin" >&2; exit 1; }
  quoted="'${stdin//\'/\'\\\'\'}'"
  # A group, so that the whole command (a pipeline too) reads the file.
  base="{ $base
} < $quoted" cmd="{ $cmd
} < $quoted"
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
hyperfine --warmup 3 ${runs[@]+"${runs[@]}"} ${shell[@]+"${shell[@]}"} --export-csv "$out" -n baseline "$base" -n command "$cmd"
# CSV columns: command,mean,stddev,median,... in seconds.
awk -F, 'NR == 2 { b = $4 } NR == 3 { c = $4 }
  END { printf "median baseline %.3f ms, command %.3f ms, ratio %.3f\n", b * 1000, c * 1000, c / b }' "$out"
