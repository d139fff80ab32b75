#!/usr/bin/env bash
# The window's start against a bare Qt window of the same size, under Xvfb and offscreen: each program
# measures itself at the first idle turn of its event loop after its first paint (CPU time of the whole
# process, resident and peak memory) and prints that, so nothing else is started around it. The two
# programs run in turn, RUNS times each (default 50), the script and everything it starts pinned to two
# cores (QUORVEL_BENCH_CPUS, default 0,1).
# Usage: bench/startup/run.sh [BUILD_DIR] [RUNS]    (QUORVEL_BENCH_PLATFORMS="xcb offscreen" by default)
set -euo pipefail
if [[ -z ${QUORVEL_BENCH_PINNED:-} ]]; then
    export QUORVEL_BENCH_PINNED=1
    exec taskset -c "${QUORVEL_BENCH_CPUS:-0,1}" "$0" "$@"
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bash "$top/scripts/install-deps.sh" build test bench
build_dir=$(cd "${1:-$top/build}" && pwd)
runs=${2:-50}
platforms=${QUORVEL_BENCH_PLATFORMS:-xcb offscreen}
quorvel=$build_dir/bench/startup/startup_quorvel
bare=$build_dir/bench/startup/startup_bare_window

work=$(mktemp -d)
xvfb_pid=
cleanup() {
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cp "$top/assets/styles.css" "$work/"
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
cd "$work"

if [[ " $platforms " == *" xcb "* ]]; then
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
    export DISPLAY=:$(head -n 1 "$work/display")
fi

one_run() { # platform name program: appends "platform name cpu_us rss_kib peak_kib"
    local figures
    figures=$(QT_QPA_PLATFORM=$1 "$3" 2>/dev/null)
    [[ $figures =~ ^[0-9]+\ [0-9]+\ [0-9]+$ ]] || { echo "$3 on $1 printed no figures" >&2; exit 1; }
    echo "$1 $2 $figures" >> "$work/runs.txt"
}
: > "$work/runs.txt"
for platform in $platforms; do
    # One unrecorded run each, so both find the same files in the page cache.
    QT_QPA_PLATFORM=$platform "$quorvel" >/dev/null 2>&1
    QT_QPA_PLATFORM=$platform "$bare" >/dev/null 2>&1
    for ((i = 0; i < runs; ++i)); do
        if ((i % 2)); then
            one_run "$platform" quorvel "$quorvel"; one_run "$platform" bare "$bare"
        else
            one_run "$platform" bare "$bare"; one_run "$platform" quorvel "$quorvel"
        fi
    done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column() { awk -v p="$1" -v who="$2" -v col="$3" '$1 == p && $2 == who { print $col }' "$work/runs.txt" | median; }
echo "$runs runs a side, interleaved, on cores $(taskset -pc $$ | sed 's/.*: //')"
printf '%-10s %-8s %10s %10s %10s\n' platform program "CPU ms" "idle MB" "peak MB"
for platform in $platforms; do
    for who in quorvel bare; do
        awk -v p="$platform" -v w="$who" -v c="$(column "$platform" "$who" 3)" -v r="$(column "$platform" "$who" 4)" \
            -v m="$(column "$platform" "$who" 5)" \
            'BEGIN { printf "%-10s %-8s %10.1f %10.1f %10.1f\n", p, w, c / 1000, r / 1024, m / 1024 }'
    done
    awk -v p="$platform" -v cq="$(column "$platform" quorvel 3)" -v cb="$(column "$platform" bare 3)" \
        -v rq="$(column "$platform" quorvel 4)" -v rb="$(column "$platform" bare 4)" \
        -v mq="$(column "$platform" quorvel 5)" -v mb="$(column "$platform" bare 5)" \
        'BEGIN { printf "%-10s %-8s %10.2f %10.2f %10.2f\n", p, "ratio", cq / cb, rq / rb, mq / mb }'
done
[[ -z ${QUORVEL_BENCH_KEEP:-} ]] || cp "$work/runs.txt" "$QUORVEL_BENCH_KEEP"
