#!/usr/bin/env bash
# Cross-builds Quorvel for 64-bit Windows on Debian and makes the portable zip:
#   build-win/ (or $QUORVEL_WIN_BUILD_DIR)     the build, with the programs in bin/
#   build-win/quorvel-windows-x64.zip          the zip (see make-zip.sh)
# The libraries come from build-prefix.sh, which builds them once and then reuses its cache.
# Extra arguments go to CMake's configure step.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
build_dir=${QUORVEL_WIN_BUILD_DIR:-$top/build-win}
jobs=${QUORVEL_WIN_JOBS:-6}

# The host's Qt tools, the cross compilers, Wine and the source tools.
bash "$top/scripts/install-deps.sh" build windows
t0=$SECONDS
prefix=$(bash "$here/build-prefix.sh" | tail -n 1)
export QUORVEL_MINGW_PREFIX=$prefix
echo "[windows build] libraries: $prefix ($((SECONDS - t0)) s)" >&2

t0=$SECONDS
# A new prefix (new sources or script) leaves every cached path of the old one stale: configure afresh.
if [[ -e "$build_dir/CMakeCache.txt" &&
    "$(sed -n 's/^QUORVEL_MINGW_PREFIX:[A-Z]*=//p' "$build_dir/CMakeCache.txt")" != "$prefix" ]]; then
    rm -rf "$build_dir/CMakeCache.txt" "$build_dir/CMakeFiles"
fi
cmake -G Ninja -S "$top" -B "$build_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" -DQUORVEL_MINGW_PREFIX:PATH="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_BENCH=OFF \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$here/wine-run.sh" "$@" >/dev/null
# Keep going past a failing file, so one run shows every error.
cmake --build "$build_dir" --parallel "$jobs" -- -k 0
echo "[windows build] project: $((SECONDS - t0)) s" >&2

bash "$here/make-zip.sh" "$build_dir"
