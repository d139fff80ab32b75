#!/usr/bin/env bash
# Builds the Windows programs and tests (build.sh) and runs the whole test suite under Wine, on the
# offscreen platform; exits non-zero on any failure. Wine keeps its own folder in the build directory.
# Extra arguments go to ctest (e.g. -R test_pipeline_rules); QUORVEL_WIN_SKIP_BUILD=1 runs what is built.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
build_dir=${QUORVEL_WIN_BUILD_DIR:-$top/build-win}
export QUORVEL_WIN_BUILD_DIR=$build_dir

if [[ "${QUORVEL_WIN_SKIP_BUILD:-}" != 1 ]]; then
    bash "$here/build.sh"
else
    bash "$top/scripts/install-deps.sh" build windows
fi
QUORVEL_MINGW_PREFIX=$(sed -n 's/^QUORVEL_MINGW_PREFIX:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
export QUORVEL_MINGW_PREFIX
# wine-run.sh adds the rest of Wine's settings.
export WINEPREFIX=$build_dir/wineprefix
export QT_QPA_PLATFORM=offscreen

t0=$SECONDS
if [[ ! -e "$WINEPREFIX/system.reg" ]]; then
    bash "$here/wine-run.sh" wineboot --init >/dev/null 2>&1
    # wineboot returns before the new folder is ready; the server ends once it is.
    wineserver --wait
fi
# Wine doesn't hand QT_QPA_PLATFORM on from the Unix environment, but the user environment in Windows'
# registry reaches every program. Temporary files go to Wine's Z: drive (the Unix root), so the tests'
# absolute Unix paths still resolve while a test works in a temporary folder.
tmp_dir=$build_dir/wine-tmp
rm -rf "$tmp_dir" && mkdir -p "$tmp_dir"
win_tmp="Z:${tmp_dir//\//\\}"
reg_tmp=${win_tmp//\\/\\\\}
# The offscreen platform reads fonts from a folder; Debian's DejaVu will do.
printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Environment]\n"QT_QPA_PLATFORM"="offscreen"\n"TEMP"="%s"\n"TMP"="%s"\n%s\n' \
    "$reg_tmp" "$reg_tmp" '"QT_QPA_FONTDIR"="Z:\\usr\\share\\fonts\\truetype\\dejavu"' \
    >"$build_dir/wine-test-environment.reg"
bash "$here/wine-run.sh" regedit /S "$build_dir/wine-test-environment.reg"
# Whatever a test left running under Wine ends with the run.
trap 'wineserver --kill 2>/dev/null || true' EXIT
echo "[windows tests] Wine ready: $((SECONDS - t0)) s" >&2

t0=$SECONDS
status=0
ctest --test-dir "$build_dir" --output-on-failure --parallel "${QUORVEL_WIN_TEST_JOBS:-4}" "$@" || status=$?
if [[ $status -ne 0 ]]; then
    # Wine itself now and then fails a program at its start under load (an exit code and not a line of
    # output). A suite that fails is run once more, on its own, and must pass then; the first failure
    # stays in the log above.
    echo "[windows tests] running the failed suites once more, one at a time" >&2
    status=0
    ctest --test-dir "$build_dir" --output-on-failure --rerun-failed || status=$?
fi
echo "[windows tests] tests: $((SECONDS - t0)) s" >&2
exit "$status"
