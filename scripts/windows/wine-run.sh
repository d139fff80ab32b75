#!/usr/bin/env bash
# Runs a Windows program under Wine with the DLLs of the MinGW prefix and the compiler's runtime on its
# PATH. CTest uses it as the emulator for the cross-built tests.
#   QUORVEL_MINGW_PREFIX  the prefix built by build-prefix.sh (required)
#   WINEPREFIX            Wine's own folder (default: ~/.cache/quorvel-wine; test.sh gives one per build)
set -euo pipefail
: "${QUORVEL_MINGW_PREFIX:?set QUORVEL_MINGW_PREFIX to the prefix built by scripts/windows/build-prefix.sh}"
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/quorvel-wine}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs in a fresh Wine folder.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

runtime_dirs=("$QUORVEL_MINGW_PREFIX/bin" "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
    /usr/x86_64-w64-mingw32/lib)
winepath=
for d in "${runtime_dirs[@]}"; do
    winepath+="Z:${d//\//\\};"
done
export WINEPATH="$winepath${WINEPATH:-}"

exec wine "$@"
