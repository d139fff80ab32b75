#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, then
# runs each from its seeds for a fixed time; exits non-zero on any finding (crash, leak, undefined behaviour,
# out-of-memory, timeout), whose input is kept in the build folder's fuzz/findings/.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60; QUORVEL_FUZZ_BUILD_DIR, default build-fuzz;
# QUORVEL_JOBS, default one per core, the build's parallel jobs)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUORVEL_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${1:-60}
jobs=${QUORVEL_JOBS:-$(nproc)}

bash "$top/scripts/install-deps.sh" build test

targets=(checkpoint_loader_fuzzer picture_header_fuzzer upscaler_output_fuzzer)
cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DQUORVEL_FUZZ=ON -DQUORVEL_WITH_APP=OFF -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"

# Seeds per target: the corpus in the tree, and for the loader the checkpoints its tests read.
seeds() {
    case $1 in
    checkpoint_loader_fuzzer) echo "$top/fuzz/corpus/checkpoint $top/tests/data/engine/checkpoint" ;;
    picture_header_fuzzer) echo "$top/fuzz/corpus/picture_header" ;;
    upscaler_output_fuzzer) echo "$top/fuzz/corpus/upscaler_output" ;;
    esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
findings=$build_dir/fuzz/findings
mkdir -p "$findings"
failed=()
for target in "${targets[@]}"; do
    work=$(mktemp -d)
    echo "== $target: $seconds s"
    # -rss_limit_mb: a hostile input must be refused well below this; -timeout: none may take seconds.
    # shellcheck disable=SC2046
    if ! "$build_dir/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
        "$work" $(seeds "$target") 2>"$work.log"; then
        tail -n 40 "$work.log"
        failed+=("$target")
    else
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ +DONE' "$work.log" || true
    fi
    rm -rf "$work" "$work.log"
done
if ((${#failed[@]})); then
    echo "fuzzing found faults in: ${failed[*]} (inputs in $findings)" >&2
    exit 1
fi
echo "no findings"
