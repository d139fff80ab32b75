#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are not installed yet
# (with --bench, also the benchmark-only ones at its end).
# Runs apt-get update first, as root or through sudo.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The list's "bench only" tail (PyTorch, for benchmarks and remaking fixtures) comes only with --bench.
bench=no
[[ "${1:-}" == "--bench" ]] && bench=yes
mapfile -t wanted < <(awk -v bench="$bench" '/^# --- bench only/ && bench != "yes" { exit } { print }' \
    "$here/packages.txt" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$')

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
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
