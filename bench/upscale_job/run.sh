#!/usr/bin/env bash
# Runs both cases of the upscale job benchmark on two cores, as the figures in README.md were taken.
# Usage: bench/upscale_job/run.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${1:-$top/build}
repetitions=${2:-5}
bash "$top/scripts/install-deps.sh" build test bench

cmake --build "$build_dir" --target upscale_job_bench >/dev/null
for which in flood long-line; do
    taskset -c 0,1 "$build_dir/bench/upscale_job/upscale_job_bench" "$which" "$repetitions" | grep -v fake_upscaler
done
