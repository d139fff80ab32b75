#!/usr/bin/env bash
# Builds the Debian package of the programs in build-deb/ (or $QUORVEL_DEB_BUILD_DIR) and prints its path.
# Install it with: sudo apt-get install ./build-deb/quorvel_*.deb
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUORVEL_DEB_BUILD_DIR:-$top/build-deb}

bash "$top/scripts/install-deps.sh" build package
# Only what the package holds: the tests and benchmarks are scripts/test.sh's business.
cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF \
    "$@" >/dev/null
cmake --build "$build_dir" --parallel "${QUORVEL_DEB_JOBS:-6}"
rm -f "$build_dir"/quorvel_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
ls "$build_dir"/quorvel_*.deb
