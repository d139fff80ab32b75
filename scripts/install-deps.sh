#!/usr/bin/env bash
# Installs the Debian packages of the named sections of scripts/packages.txt that are not installed yet.
#   scripts/install-deps.sh [SECTION...]      (default: build; the sections are listed in packages.txt)
# Runs apt-get update first, as root or through sudo; waits for another apt or dpkg to let go of its lock.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
list=$here/packages.txt
(($# > 0)) || set -- build

known=$(sed -n 's/^\[\([a-z0-9-]*\)\][[:space:]]*$/\1/p' "$list")
for section in "$@"; do
    if ! grep -qx "$section" <<<"$known"; then
        echo "error: no section '$section' in $list (there are: $(echo $known))" >&2
        exit 1
    fi
done
mapfile -t wanted < <(awk -v wanted=" $* " '
    { sub(/#.*/, ""); gsub(/[[:space:]]/, "") }
    /^\[.*\]$/ { section = substr($0, 2, length($0) - 2); next }
    $0 != "" && index(wanted, " " section " ") { print }' "$list" | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "error: missing packages (${missing[*]}) and neither root nor sudo available" >&2
    exit 1
fi
# Another apt or dpkg at work (an unattended upgrade, a second script) holds the lock: wait for it.
lock_wait=(-o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get "${lock_wait[@]}" update -q
"${as_root[@]}" apt-get "${lock_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
