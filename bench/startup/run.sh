#!/usr/bin/env bash
# The window's start against a bare Qt window of the same size, under Xvfb and offscreen. Each program
# measures itself at the first idle turn of its event loop after its first paint (CPU time of the whole
# process, resident and peak memory) and prints that, so nothing else is started around it. The programs
# run in turn, RUNS times each (default 50), the script and everything it starts pinned to two cores
# (QUORVEL_BENCH_CPUS, default 0,1). A third program, the bare window with one label, shows the least any
# window that draws text pays.
# Usage: bench/startup/run.sh [BUILD_DIR] [RUNS]    (QUORVEL_BENCH_PLATFORMS="xcb offscreen" by default)
set -euo pipefail
if [[ -z ${QUORVEL_BENCH_PINNED:-} ]]; then
    export QUORVEL_BENCH_PINNED=1
    exec taskset -c "${QUORVEL_BENCH_CPUS:-0,1}" "$BASH" "$0" "$@"
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bash "$top/scripts/install-deps.sh" build test bench
build_dir=$(cd "${1:-$top/build}" && pwd)
runs=${2:-50}
platforms=${QUORVEL_BENCH_PLATFORMS:-xcb offscreen}
names=(quorvel bare one_label)
programs=("$build_dir/bench/startup/startup_quorvel" "$build_dir/bench/startup/startup_bare_window"
          "$build_dir/bench/startup/startup_one_label_window")

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
cp "$top/assets/styles.css" "$work/"
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
cd "$work"

if [[ " $platforms " == *" xcb "* ]]; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
    [[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=:$(head -n 1 "$work/display")
fi

one_run() { # platform index: appends "platform name cpu_us rss_kib peak_kib"
    local figures
    figures=$(QT_QPA_PLATFORM=$1 "${programs[$2]}" 2>/dev/null)
    [[ $figures =~ ^[0-9]+\ [0-9]+\ [0-9]+$ ]] || { echo "${programs[$2]} on $1 printed no figures" >&2; exit 1; }
    echo "$1 ${names[$2]} $figures" >> "$work/runs.txt"
}
: > "$work/runs.txt"
count=${#programs[@]}
for platform in $platforms; do
    # One unrecorded run each, so that all find the same files in the page cache.
    for program in "${programs[@]}"; do QT_QPA_PLATFORM=$platform "$program" >/dev/null 2>&1; done
    # Each round starts with the next program, so none always follows the same one.
    for ((i = 0; i < runs; ++i)); do
        for ((k = 0; k < count; ++k)); do one_run "$platform" $(((i + k) % count)); done
    done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { awk -v p="$1" -v who="$2" -v col="$3" '$1 == p && $2 == who { print $col }' "$work/runs.txt" | median; }
echo "$runs runs each, interleaved, on cores $(taskset -pc $$ | sed 's/.*: //'); medians"
printf '%-10s %-20s %8s %8s %8s\n' platform program "CPU ms" "idle MB" "peak MB"
for platform in $platforms; do
    declare -A cpu=() idle=() peak=()
    for who in "${names[@]}"; do
        cpu[$who]=$(column "$platform" "$who" 3); idle[$who]=$(column "$platform" "$who" 4)
        peak[$who]=$(column "$platform" "$who" 5)
        awk -v p="$platform" -v w="$who" -v c="${cpu[$who]}" -v r="${idle[$who]}" -v m="${peak[$who]}" \
            'BEGIN { printf "%-10s %-20s %8.1f %8.1f %8.1f\n", p, w, c / 1000, r / 1024, m / 1024 }'
    done
    for pair in quorvel/bare one_label/bare quorvel/one_label; do
        a=${pair%/*}; b=${pair#*/}
        awk -v p="$platform" -v w="$pair" -v c="${cpu[$a]} ${cpu[$b]}" -v r="${idle[$a]} ${idle[$b]}" \
            -v m="${peak[$a]} ${peak[$b]}" 'BEGIN { split(c, cc); split(r, rr); split(m, mm)
                printf "%-10s %-20s %8.2f %8.2f %8.2f\n", p, w, cc[1] / cc[2], rr[1] / rr[2], mm[1] / mm[2] }'
    done
done
[[ -z ${QUORVEL_BENCH_KEEP:-} ]] || cp "$work/runs.txt" "$QUORVEL_BENCH_KEEP"
