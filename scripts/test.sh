#!/usr/bin/env bash
# Installs what is missing, builds everything (programs, tests, benchmarks) and runs the whole test suite;
# exits non-zero on any failure. Arguments go to CMake's configure step; $QUORVEL_JOBS (default: one per
# core) sets the parallel jobs of the build and of the suite.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUORVEL_BUILD_DIR:-$top/build}

bash "$top/scripts/install-deps.sh" build test
bash "$top/scripts/build.sh" -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_BENCH=ON "$@"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build_dir" --output-on-failure --parallel "${QUORVEL_JOBS:-$(nproc)}"
