#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The .deb as cpack makes it: lintian finds no error and no warning, it depends on the C
# library and OpenSSL alone, recommends bash-completion, and carries the build's version in its
# control data, its changelog and its pages. Needs no root.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
[[ $NT_SANITIZE == 1 ]] && skip "sanitizer build: the package is made from a release build"
need cpack dpkg-deb lintian gzip readelf

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB -B "$work/pkg" --config "$NT_BUILD_DIR/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/pkg/*.deb)
((${#debs[@]} == 1)) || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}

# Errors and warnings fail; the spelling notes on the tools' fixed texts are information only.
tags=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null) || true
bad=$(grep -E '^[EW]: ' <<<"$tags" || true)
[[ -z $bad ]] || fail "lintian: $bad"

# The C library and OpenSSL, which stays shared for the distribution's security
# updates, under this release's name for its package.
ssl=$(ssl_package)
[[ -n $ssl ]] || fail "no installed package holds libssl.so.3"
[[ $(dpkg-deb -f "$deb" Depends) =~ ^libc6(\ \([^\)]*\))?,\ $ssl(\ \([^\)]*\))?$ ]] ||
    fail "Depends is not the C library and $ssl alone: $(dpkg-deb -f "$deb" Depends)"
[[ $(dpkg-deb -f "$deb" Recommends) == bash-completion ]] ||
    fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
[[ $(dpkg-deb -f "$deb" Version) == "$NT_VERSION" ]] || fail "Version: $(dpkg-deb -f "$deb" Version)"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer != *root@* && $maintainer != *localhost* ]] || fail "Maintainer: $maintainer"

dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/nodetools
for f in copyright changelog.gz README.md; do
    [[ -s $doc/$f ]] || fail "/usr/share/doc/nodetools/$f missing"
done
[[ $(gzip -dc "$doc/changelog.gz" | head -n 1) == "nodetools ($NT_VERSION) "* ]] ||
    fail "changelog does not start with version $NT_VERSION"
for page in "$work"/root/usr/share/man/man*/*; do
    [[ $page == *.gz ]] || fail "page not compressed: $page"
    gzip -dc "$page" | head -n 1 | grep -qF "\"nodetools $NT_VERSION\"" || fail "$page: not version $NT_VERSION"
done
for t in "${TOOLS[@]}"; do
    sections=$(readelf -SW "$work/root/usr/sbin/$t")
    ! grep -Eq ' \.(comment|note) ' <<<"$sections" || fail "$t keeps .comment or .note"
done
grep -q '^#compdef .*mapbuild' "$work/root/usr/share/zsh/vendor-completions/_nodetools" ||
    fail "zsh completion missing or not for the five commands"
if command -v zsh >/dev/null 2>&1; then
    zsh -n "$work/root/usr/share/zsh/vendor-completions/_nodetools" || fail "zsh completion: syntax"
fi
echo "$(basename "$deb"): lintian clean, version $NT_VERSION throughout"
