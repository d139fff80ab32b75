#!/usr/bin/env bash
# Builds the Windows programs and tests (build.sh) and runs the whole test suite under Wine, on the
# offscreen platform; exits non-zero on any failure. Wine keeps its own folder in the build directory.
# Extra arguments go to ctest (e.g. -R test_pipeline_rules).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
build_dir=${QUORVEL_WIN_BUILD_DIR:-$top/build-win}
export QUORVEL_WIN_BUILD_DIR=$build_dir

if [[ "${QUORVEL_WIN_SKIP_BUILD:-}" != 1 ]]; then
    bash "$here/build.sh"
fi
QUORVEL_MINGW_PREFIX=$(sed -n 's/^QUORVEL_MINGW_PREFIX:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
export QUORVEL_MINGW_PREFIX
export WINEPREFIX=$build_dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
export QT_QPA_PLATFORM=offscreen

t0=$SECONDS
if [[ ! -e "$WINEPREFIX/system.reg" ]]; then
    bash "$here/wine-run.sh" wineboot --init >/dev/null 2>&1
    # wineboot returns before the new folder is ready; the server ends once it is.
    wineserver --wait
fi
# Whatever a test left running under Wine ends with the run.
trap 'wineserver --kill 2>/dev/null || true' EXIT
echo "[windows tests] Wine ready: $((SECONDS - t0)) s" >&2

t0=$SECONDS
status=0
ctest --test-dir "$build_dir" --output-on-failure --parallel "${QUORVEL_WIN_TEST_JOBS:-4}" "$@" || status=$?
echo "[windows tests] tests: $((SECONDS - t0)) s" >&2
exit "$status"
