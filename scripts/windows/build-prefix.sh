#!/usr/bin/env bash
# Cross-builds, with MinGW-w64, the Windows libraries the project links against, from Debian's own source
# packages with Debian's patches applied: zlib, libpng, libjpeg-turbo, libwebp, OpenBLAS, OpenCV,
# Qt (qtbase, qtimageformats). They go into a prefix cached outside the checkout,
#   ${QUORVEL_MINGW_CACHE:-/var/cache/quorvel-mingw}/<key>/prefix
# where the key is a hash of this script, its patches, the toolchain file, the compiler and the source
# versions: a prefix is built only when the one for the current key is missing. An interrupted run resumes
# at the step it stopped in. Run as root (it installs packages and writes under /var/cache). Prints the
# prefix on its last line.
#
#   QUORVEL_MINGW_CPUS   cores to build on, a taskset list (default: the cores this script is held to, if
#                        any; else from core 6 on where there are more than 8, since the first ones are
#                        kept for benchmarks; else every core)
#   QUORVEL_MINGW_JOBS   parallel jobs (default: one per core in that list, at most 9)
#   QUORVEL_MINGW_KEEP   set to 1 to keep sources and build trees after a successful build
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
cores=$(nproc --all)
if (($(nproc) < cores)); then
    # Already held to some cores (taskset): stay on them.
    cpus=${QUORVEL_MINGW_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
elif ((cores > 8)); then
    cpus=${QUORVEL_MINGW_CPUS:-6-$((cores - 1))}
else
    cpus=${QUORVEL_MINGW_CPUS:-0-$((cores - 1))}
fi
cache=${QUORVEL_MINGW_CACHE:-/var/cache/quorvel-mingw}
toolchain_src=$top/cmake/mingw-w64-x86_64.cmake
triple=x86_64-w64-mingw32

# Debian source package names, in build order.
sources=(zlib libpng1.6 libjpeg-turbo libwebp openblas opencv qt6-base qt6-imageformats)

log() { printf '[build-prefix %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

if [[ -z "${QUORVEL_MINGW_PINNED:-}" ]]; then
    QUORVEL_MINGW_PINNED=1 exec taskset -c "$cpus" bash "${BASH_SOURCE[0]}" "$@"
fi
pinned=$(nproc)
jobs=${QUORVEL_MINGW_JOBS:-$((pinned < 9 ? pinned : 9))}

as_root=()
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { echo "error: root or sudo is needed to install packages" >&2; exit 1; }
    as_root=(sudo)
fi

# The cross tools, Wine and dpkg-source come from the project's one package list.
bash "$top/scripts/install-deps.sh" build windows

# apt-get source needs deb-src entries; a machine set up for binaries only has none.
if [[ -z "$(apt-get indextargets --format '$(CREATED_BY)' 'Created-By: Sources' 2>/dev/null)" ]]; then
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    log "adding deb-src entries for $codename"
    "${as_root[@]}" tee /etc/apt/sources.list.d/quorvel-deb-src.sources >/dev/null <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    "${as_root[@]}" apt-get update -q >&2
fi

# Every source version apt offers, newest first; one that a mirror has lost is skipped when fetching.
source_versions() {
    apt-cache showsrc --only-source "$1" | awk '/^Version:/ {print $2}' | sort -u | sort -rV
}

key_input() {
    cat "${BASH_SOURCE[0]}" "$toolchain_src" "$here"/patches/*.patch
    "$triple-g++-posix" --version | head -n 1
    dpkg-query -W -f='${Version}\n' mingw-w64-x86-64-dev
    for src in "${sources[@]}"; do
        echo "$src $(source_versions "$src" | tr '\n' ' ')"
    done
}
key=$(key_input | sha256sum | cut -c1-16)
root=$cache/$key
prefix=$root/prefix
if [[ -e "$prefix/.complete" ]]; then
    log "prefix for key $key is there"
    echo "$prefix"
    exit 0
fi

mkdir -p "$cache/downloads" "$root"/{src,build,logs,stamps} "$prefix/share/quorvel"
# Qt remembers its toolchain file; a copy in the prefix outlives any checkout.
cp "$toolchain_src" "$prefix/share/quorvel/mingw-w64-x86_64.cmake"
toolchain=$prefix/share/quorvel/mingw-w64-x86_64.cmake
export QUORVEL_MINGW_PREFIX=$prefix
log "key $key, building on cores $cpus with $jobs jobs; logs in $root/logs"

# Runs one step once: its output goes to a log, its wall and CPU times to times.txt.
step() {
    local name=$1
    shift
    if [[ -e "$root/stamps/$name" ]]; then
        log "$name: done in an earlier run"
        return
    fi
    log "$name: start"
    local timing=$root/logs/$name.time TIMEFORMAT='%R %U %S' status
    # Not in an if: there, set -e would be off inside the step too and a failing command go unnoticed.
    set +e
    { time { (set -e; "$@") >"$root/logs/$name.log" 2>&1; }; } 2>"$timing"
    status=$?
    set -e
    if [[ $status -ne 0 ]]; then
        tail -n 40 "$root/logs/$name.log" >&2
        echo "error: step $name failed; the whole log is $root/logs/$name.log" >&2
        exit 1
    fi
    local real user sys
    read -r real user sys <"$timing"
    printf '%-18s wall %7.1f s   cpu %8.1f s\n' "$name" "$real" "$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')" >>"$root/times.txt"
    log "$name: ${real} s"
    touch "$root/stamps/$name"
}

# Fetches a source package (apt skips the files already downloaded) and unpacks it into src/, with
# Debian's patches applied and then ours.
unpack() {
    local src=$1 version dsc dir
    for version in $(source_versions "$src"); do
        dsc=$cache/downloads/${src}_${version#*:}.dsc
        (cd "$cache/downloads" && apt-get source --download-only -q "$src=$version") || continue
        dir=$root/src/$src
        rm -rf "$dir"
        dpkg-source -x "$dsc" "$dir"
        for patch in "$here/patches/$src"-*.patch; do
            if [[ -e "$patch" ]]; then
                patch -d "$dir" -p1 <"$patch"
            fi
        done
        return 0
    done
    echo "error: no version of source package $src could be fetched" >&2
    return 1
}
srcdir() { echo "$root/src/$1"; }

fetch_all() {
    for src in "${sources[@]}"; do
        unpack "$src"
    done
}

cmake_target() {
    cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" "$@"
}
build_install() {
    cmake --build "$1" --parallel "$jobs"
    cmake --install "$1"
}

# zlib's Windows resource and makefile are stripped from Debian's source; its own configure does it.
build_zlib() {
    local b=$root/build/zlib
    rm -rf "$b" && cp -a "$(srcdir zlib)" "$b"
    (cd "$b" && CHOST=$triple CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib \
        ./configure --static --prefix="$prefix" && make -j"$jobs" libz.a && make install)
}

# The image libraries are static: they end up inside OpenCV's imgcodecs DLL.
build_libpng() {
    cmake_target -S "$(srcdir libpng1.6)" -B "$root/build/libpng" \
        -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON
    build_install "$root/build/libpng"
}
build_libjpeg_turbo() {
    cmake_target -S "$(srcdir libjpeg-turbo)" -B "$root/build/libjpeg-turbo" \
        -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DCMAKE_ASM_NASM_COMPILER=nasm
    build_install "$root/build/libjpeg-turbo"
}
build_libwebp() {
    local off=()
    for tool in ANIM_UTILS CWEBP DWEBP GIF2WEBP IMG2WEBP VWEBP WEBPINFO WEBPMUX EXTRAS; do
        off+=("-DWEBP_BUILD_$tool=OFF")
    done
    cmake_target -S "$(srcdir libwebp)" -B "$root/build/libwebp" -DBUILD_SHARED_LIBS=OFF "${off[@]}"
    build_install "$root/build/libwebp"
}

# The engine multiplies single-precision matrices only: no other precision, no LAPACK, no Fortran. Kernels
# for the AVX2 and AVX-512 generations are picked at run time, with the SSE3 ones for anything older; each
# more generation costs minutes of build time on two cores.
build_openblas() {
    local b=$root/build/openblas
    rm -rf "$b" && cp -a "$(srcdir openblas)" "$b"
    local vars=(CC="$triple-gcc-posix" HOSTCC=gcc AR="$triple-ar" RANLIB="$triple-ranlib"
        BINARY=64 TARGET=PRESCOTT DYNAMIC_ARCH=1 DYNAMIC_LIST="HASWELL SKYLAKEX" BUILD_SINGLE=1
        USE_THREAD=1 NUM_THREADS=64 NOFORTRAN=1 NO_LAPACK=1 NO_LAPACKE=1 NO_STATIC=1)
    make -C "$b" -j"$jobs" "${vars[@]}" libs shared
    make -C "$b" "${vars[@]}" PREFIX="$prefix" install
}

# OpenMP: MinGW has no other threading back end for OpenCV's parallel loops. calib3d needs features2d
# and flann.
build_opencv() {
    local without=()
    for w in IPP ITT OPENCL ADE PROTOBUF EIGEN LAPACK OPENEXR TIFF JASPER OPENJPEG FFMPEG DSHOW MSMF \
        DIRECTX VTK GTK QT WIN32UI GSTREAMER IMGCODEC_HDR IMGCODEC_SUNRASTER IMGCODEC_PXM IMGCODEC_PFM \
        QUIRC FLATBUFFERS; do
        without+=("-DWITH_$w=OFF")
    done
    cmake_target -S "$(srcdir opencv)" -B "$root/build/opencv" "${without[@]}" \
        -DBUILD_LIST=core,imgproc,imgcodecs,calib3d,features2d,flann \
        -DBUILD_SHARED_LIBS=ON -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF \
        -DBUILD_opencv_apps=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_DOCS=OFF \
        -DBUILD_ZLIB=OFF -DBUILD_PNG=OFF -DBUILD_JPEG=OFF -DBUILD_WEBP=OFF \
        -DWITH_PNG=ON -DWITH_JPEG=ON -DWITH_WEBP=ON -DWITH_OPENMP=ON -DOPENCV_GENERATE_PKGCONFIG=OFF \
        -DZLIB_ROOT="$prefix" -DWEBP_INCLUDE_DIR="$prefix/include" -DWEBP_LIBRARY="$prefix/lib/libwebp.a" \
        -DOPENCV_SKIP_PYTHON_LOADER=ON -DINSTALL_CREATE_DISTRIB=OFF -DOPENCV_ENABLE_ALLOCATOR_STATS=OFF
    build_install "$root/build/opencv"
}

# The smallest Qt the project runs on: Core, Gui, Widgets, Network with Schannel, Test; the host's own
# Qt of the same version provides moc, rcc and uic. Tablet input needs wintab.h, which Debian's source
# leaves out; without OpenGL there is no OpenGL to load dynamically either. The DirectWrite 3 font database
# is built into Gui only with Direct2D but asked for by the windows platform whenever it is on.
build_qtbase() {
    local off=()
    for f in sql printsupport concurrent xml dbus opengl dynamicgl vulkan icu zstd brotli direct2d tabletevent \
        directwrite3 androiddeployqt \
        openssl system_zlib system_png system_jpeg system_pcre2 system_harfbuzz system_freetype \
        system_doubleconversion textmarkdownreader textmarkdownwriter; do
        off+=("-DFEATURE_$f=OFF")
    done
    cmake_target -S "$(srcdir qt6-base)" -B "$root/build/qtbase" "${off[@]}" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DINPUT_openssl=no \
        -DFEATURE_schannel=ON -DFEATURE_testlib=ON -DFEATURE_widgets=ON -DFEATURE_network=ON
    build_install "$root/build/qtbase"
}
# Only the bundled WebP; the other libraries are not even looked for, so no stray copy is picked up.
build_qtimageformats() {
    local skip=()
    for p in TIFF WrapJasper Libmng WrapWebP; do
        skip+=("-DCMAKE_DISABLE_FIND_PACKAGE_$p=ON")
    done
    "$prefix/bin/qt-cmake" -G Ninja -S "$(srcdir qt6-imageformats)" -B "$root/build/qtimageformats" \
        -DCMAKE_BUILD_TYPE=Release -DFEATURE_tiff=OFF -DFEATURE_mng=OFF -DFEATURE_jasper=OFF \
        -DFEATURE_webp=ON -DFEATURE_system_webp=OFF "${skip[@]}"
    build_install "$root/build/qtimageformats"
}

step fetch fetch_all
step zlib build_zlib
step libpng build_libpng
step libjpeg-turbo build_libjpeg_turbo
step libwebp build_libwebp
step openblas build_openblas
step opencv build_opencv
step qtbase build_qtbase
step qtimageformats build_qtimageformats

touch "$prefix/.complete"
[[ "${QUORVEL_MINGW_KEEP:-}" == 1 ]] || rm -rf "$root/src" "$root/build"
log "done; step times:"
cat "$root/times.txt" >&2
echo "$prefix"
