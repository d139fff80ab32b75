#!/usr/bin/env bash
# quorvel-faces on hostile and degenerate inputs (made by make_inputs.py): for each case and each build given,
# the exit status, the seconds, the peak memory and the first line on standard error. Every run is capped at
# 4 GB of address space and 60 s (then killed), so that a build that would take far more cannot take the
# machine; "137" in the status column is a run killed at 60 s.
# Usage: bench/hostile_inputs/run.sh INPUT_FOLDER BUILD_DIR [OTHER_BUILD_DIR...]
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
inputs=$(cd "$1" && pwd)
shift
face=$top/tests/data/engine/face-512.png
photo=/usr/share/doc/opencv-doc/examples/data/messi5.jpg
tiny=$top/tests/data/engine/clean-tiny.pth
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -p "$work/weights.fifo" ] || mkfifo "$work/weights.fifo"

cases=(
    "memoize-16MiB|-i $face --aligned -m $inputs/memoize-16MiB.pth"
    "tuples-5x16MiB|-i $face --aligned -m $inputs/tuples-5x16MiB.pth"
    "clean-no-style|-i $face --aligned -m $inputs/clean-no-style.pth"
    "clean-nan|-i $face --aligned -m $inputs/clean-nan.pth"
    "clean-for-256|-i $photo -m $inputs/clean-for-256.pth"
    "restoreformer-1-level|-i $face --aligned -a RestoreFormer -m $inputs/restoreformer-1-levels.pth"
    "restoreformer-2-levels|-i $face --aligned -a RestoreFormer -m $inputs/restoreformer-2-levels.pth"
    "restoreformer-3-levels|-i $face --aligned -a RestoreFormer -m $inputs/restoreformer-3-levels.pth"
    "restoreformer-2048-at-512|-i $face --aligned -a RestoreFormer -m $inputs/restoreformer-2048-at-512.pth"
    "jpeg-announcing-30000|-i $inputs/announces-30000.jpg -m $tiny"
    "text-70MB-as-picture|-i $inputs/text-70MB.jpg -m $tiny"
    "weights-a-fifo|-i $photo -m $work/weights.fifo"
    "photo-x4-under-1GB|-i $photo -s 4 -m $tiny|1000000"
)

printf '%-26s %-28s %6s %8s %9s  %s\n' case build status seconds "peak MB" "standard error"
for entry in "${cases[@]}"; do
    IFS='|' read -r name arguments cap <<<"$entry"
    for build in "$@"; do
        rm -f "$work/out.png"
        # Builds whose pipeline has its own detector and parser are given the test's small ones.
        helpers=
        if "$build/bin/quorvel-faces" --help | grep -q -- '-d DETECTOR' && [[ $arguments != *--aligned* ]]; then
            helpers="-d $top/tests/data/engine/detector/det-tiny.pth -p $top/tests/data/engine/parse-tiny.pth"
        fi
        # shellcheck disable=SC2086
        (ulimit -v "${cap:-4000000}"; /usr/bin/time -f '%e %M' -o "$work/time.txt" \
            timeout -s KILL 60 taskset -c "${QUORVEL_BENCH_CPUS:-0,1}" "$build/bin/quorvel-faces" $arguments \
            $helpers -o "$work/out.png" >/dev/null 2>"$work/err.txt")
        status=$?
        read -r seconds kilobytes < <(tail -n 1 "$work/time.txt" | grep -E '^[0-9.]+ [0-9]+$' || echo "- 0")
        printf '%-26s %-28s %6s %8s %9.0f  %s\n' "$name" "$(basename "$(dirname "$build")")/$(basename "$build")" \
            "$status" "$seconds" "$((kilobytes / 1024))" "$(head -c 150 "$work/err.txt" | head -n 1)"
    done
done
