#!/usr/bin/env bash
# Makes the portable zip from a Windows build: quorvel.exe with every DLL and Qt plugin it loads beside it
# (what windeployqt gathers), the face engine and its data, styles.css and the stand-in upscaler.
#   make-zip.sh [BUILD_DIR]     (default build-win/; writes BUILD_DIR/quorvel-windows-x64.zip)
set -euo pipefail
shopt -s nullglob
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
build_dir=$(cd "${1:-$top/build-win}" && pwd)
prefix=$(sed -n 's/^QUORVEL_MINGW_PREFIX:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[[ -d "$prefix" ]] || { echo "error: $build_dir was not configured by scripts/windows/build.sh" >&2; exit 1; }

stage=$build_dir/zip/quorvel
zip_file=$build_dir/quorvel-windows-x64.zip
rm -rf "$build_dir/zip" "$zip_file"
mkdir -p "$stage"

# Where a DLL named in an import table may come from; one found in none of them is Windows' own.
dll_dirs=("$build_dir/bin" "$prefix/bin"
    "$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")" /usr/x86_64-w64-mingw32/lib)
find_dll() {
    local d
    for d in "${dll_dirs[@]}"; do
        # Import tables don't keep the file's case.
        find "$d" -maxdepth 1 -iname "$1" -print -quit 2>/dev/null | grep . && return 0
    done
    return 1
}
declare -A copied=()
# Copies a program or DLL into a folder of the stage and, once each, every DLL it imports.
add_with_deps() {
    local file=$1 dest=$2 dep path
    cp "$file" "$stage/$dest/"
    for dep in $(x86_64-w64-mingw32-objdump -p "$file" | awk '/DLL Name:/ {print $3}'); do
        [[ -n "${copied[${dep,,}]:-}" ]] && continue
        copied[${dep,,}]=1
        path=$(find_dll "$dep") || continue
        add_with_deps "$path" .
    done
}

missing=0
for program in quorvel.exe realesrgan-ncnn-vulkan.exe quorvel-face-engine.dll quorvel-download.dll quorvel-faces.exe; do
    if [[ -e "$build_dir/bin/$program" ]]; then
        copied[${program,,}]=1
        add_with_deps "$build_dir/bin/$program" .
    elif [[ $program == quorvel.exe || $program == realesrgan-ncnn-vulkan.exe ]]; then
        echo "error: $build_dir/bin/$program was not built" >&2
        missing=1
    fi
done
[[ $missing == 0 ]] || exit 1

# The plugins Qt loads at run time: the windows and offscreen platforms, the picture formats, the style,
# the TLS backends (Schannel) and the network-information backend.
for dir in platforms imageformats styles tls networkinformation; do
    [[ -d "$prefix/plugins/$dir" ]] || continue
    mkdir -p "$stage/$dir"
    for plugin in "$prefix/plugins/$dir"/*.dll; do
        case $dir/$(basename "$plugin") in
            platforms/qwindows.dll | platforms/qoffscreen.dll | platforms/qminimal.dll | [!p]*) ;;
            *) continue ;;
        esac
        add_with_deps "$plugin" "$dir"
    done
done

cp "$top/assets/styles.css" "$stage/"
cp "$here/zip-README.txt" "$stage/README.txt"

x86_64-w64-mingw32-strip --strip-unneeded "$stage"/*.exe "$stage"/*.dll "$stage"/*/*.dll 2>/dev/null || true
(cd "$build_dir/zip" && zip -q -r "$zip_file" quorvel)
echo "[windows build] zip: $zip_file ($(du -h "$zip_file" | cut -f1), $(find "$stage" -type f | wc -l) files)" >&2
