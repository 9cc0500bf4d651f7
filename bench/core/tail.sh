#!/usr/bin/env bash
# The incremental reader's costs (see bench/core/tail.cpp). Usage: bench/core/tail.sh [BUILD_DIR]
set -euo pipefail
build=${1:-$(dirname "$0")/../../build}
cmake --build "$build" --target bench_tail >/dev/null
"$build/bench_tail"
