#!/usr/bin/env bash
# Times the window's start (exec to the first idle event loop) and its idle memory against a bare Qt window
# of the same size, side by side: the two programs in turn, pinned to two cores (QUORVEL_BENCH_CPUS, default
# 0,1), N runs each (default 20).
# Usage: bench/startup/run.sh [BUILD_DIR] [RUNS]
# Offscreen by default; under a display (Xvfb :1 &) give DISPLAY=:1 QT_QPA_PLATFORM=xcb to time what a user sees.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bash "$top/scripts/install-deps.sh" build test bench
build_dir=$(cd "${1:-$top/build}" && pwd)
runs=${2:-20}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$top/assets/styles.css" "$work/"
cd "$work"

measure() { # prints "seconds kilobytes" of one whole run
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/peak.txt" taskset -c "${QUORVEL_BENCH_CPUS:-0,1}" "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 ))e-6 $(tail -n 1 "$work/peak.txt")"
}
for ((i = 0; i < runs; ++i)); do
    echo "quorvel $(measure "$build_dir/bench/startup/startup_quorvel")"
    echo "bare $(measure "$build_dir/bench/startup/startup_bare_window")"
done > "$work/runs.txt"

# Medians of each program's times and peak memories.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { awk -v who="$1" -v col="$2" '$1 == who { print $col }' "$work/runs.txt" | median; }
tq=$(column quorvel 2); tb=$(column bare 2); mq=$(column quorvel 3); mb=$(column bare 3)
awk -v tq="$tq" -v tb="$tb" -v mq="$mq" -v mb="$mb" 'BEGIN {
    printf "%-10s %12s %16s\n", "program", "median s", "median peak MB"
    printf "%-10s %12.3f %16.1f\n", "quorvel", tq, mq / 1024
    printf "%-10s %12.3f %16.1f\n", "bare", tb, mb / 1024
    printf "%-10s %12.2f %16.2f\n", "ratio", tq / tb, mq / mb
}'
