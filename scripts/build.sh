#!/usr/bin/env bash
# Installs what building needs, then configures and builds the project into build/ (or $QUORVEL_BUILD_DIR)
# with $QUORVEL_JOBS parallel jobs (default: one per core). Arguments go to CMake's configure step.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUORVEL_BUILD_DIR:-$top/build}

bash "$top/scripts/install-deps.sh" build
cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" --parallel "${QUORVEL_JOBS:-$(nproc)}"
