#!/usr/bin/env bash
# Builds Quorvel and starts it in a working directory (default: run/ in the checkout, or the path given).
# The working directory gets the project's styles.css and the project's upscaler, unless files of those
# names are already there: a user's own style sheet or real upscaler is never overwritten.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUORVEL_BUILD_DIR:-$top/build}
work_dir=${1:-$top/run}

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    echo "error: no display to open the window on; run it under Xvfb: xvfb-run -a scripts/run.sh ${1:-}" >&2
    exit 1
fi

# The window needs neither the tests nor the benchmarks, nor the packages they add.
bash "$top/scripts/build.sh" -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF

mkdir -p "$work_dir"
[[ -e "$work_dir/styles.css" ]] || cp "$top/assets/styles.css" "$work_dir/styles.css"
upscaler="$work_dir/realesrgan-ncnn-vulkan"
standin="$build_dir/bin/realesrgan-ncnn-vulkan"
# The upscaler is linked, so a rebuild reaches it; another upscaler put there by the user stays.
if [[ ! -e "$upscaler" || ( -L "$upscaler" && "$(readlink "$upscaler")" == "$build_dir"/* ) ]]; then
    ln -sfn "$standin" "$upscaler"
fi

cd "$work_dir"
exec "$build_dir/bin/quorvel"
