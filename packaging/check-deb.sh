#!/usr/bin/env bash
# Checks the Debian package that make-deb.sh built: lintian (pedantic; errors and warnings fail, except those
# the README lists), the AppStream metainfo, the desktop entry, the manual pages, and the hardening of every
# program and module (BIND_NOW, the stack protector).
#   packaging/check-deb.sh [PACKAGE]      (default: build-deb/quorvel_*.deb)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
package=${1:-$(ls "${QUORVEL_DEB_BUILD_DIR:-$top/build-deb}"/quorvel_*.deb)}
bash "$top/scripts/install-deps.sh" build package

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

lintian --pedantic --fail-on error,warning "$package" || fail "lintian"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$package" "$unpacked"
for metainfo in "$unpacked"/usr/share/metainfo/*.metainfo.xml; do
    appstreamcli validate --no-net "$metainfo" >/dev/null || fail "appstreamcli validate $(basename "$metainfo")"
done
for entry in "$unpacked"/usr/share/applications/*.desktop; do
    desktop-file-validate "$entry" || fail "desktop-file-validate $(basename "$entry")"
done
for page in "$unpacked"/usr/share/man/man1/*.1.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [[ -z "$warnings" ]] || fail "manual page $(basename "$page"): $warnings"
done
for program in "$unpacked"/usr/bin/*; do
    [[ -e "$program" ]] || fail "$(basename "$program") leads nowhere"
    name=$(basename "$program")
    [[ -e "$unpacked/usr/share/man/man1/$name.1.gz" ]] || fail "$name has no manual page"
done
while IFS= read -r -d '' file; do
    [[ $(file -b "$file") == ELF* ]] || continue
    name=${file#"$unpacked"}
    # Whole outputs read: grep -q would stop early and pipefail count the writer's broken pipe.
    readelf -d "$file" | grep -E 'BIND_NOW|FLAGS_1.*\bNOW\b' >/dev/null || fail "$name: not linked with BIND_NOW"
    readelf -W --dyn-syms "$file" | grep '__stack_chk_fail' >/dev/null || fail "$name: no stack protector"
done < <(find "$unpacked" -type f -print0)

[[ $failed -eq 0 ]] && echo "package checks passed: $(basename "$package")"
exit $failed
