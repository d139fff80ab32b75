#!/usr/bin/env bash
# Builds the Debian package of the programs in build-deb/ (or $QUORVEL_DEB_BUILD_DIR) and prints its path.
# Install it with: sudo apt-get install ./build-deb/quorvel_*.deb
# Arguments go to CMake's configure step; packaging/check-deb.sh checks the package.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${QUORVEL_DEB_BUILD_DIR:-$top/build-deb}

bash "$top/scripts/install-deps.sh" build package
# Debian's build flags with all of its hardening: fortified functions, the stack protector, PIE, full
# RELRO with BIND_NOW. CMake takes no CPPFLAGS, so they join the compiler's flags. Given on every configure,
# since CMake reads the environment's flags only into a new cache.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# Only what the package holds: the tests and benchmarks are scripts/test.sh's business.
cmake -S "$top" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_STRIP="$top/packaging/strip-for-debian.sh" "$@" >/dev/null
cmake --build "$build_dir" --parallel "${QUORVEL_DEB_JOBS:-6}"
rm -f "$build_dir"/quorvel_*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
ls "$build_dir"/quorvel_*.deb
