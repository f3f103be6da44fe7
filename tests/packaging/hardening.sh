#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Release builds are hardened: PIE, full RELRO, and the library code compiled with
# the stack protector and _FORTIFY_SOURCE=2.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
[[ $NT_SANITIZE == 1 ]] && skip "sanitizer build: hardening flags are for release builds only"
is_release_build || skip "build type '$NT_BUILD_TYPE': hardening flags are for Release and RelWithDebInfo"
need readelf nm

for t in "${TOOLS[@]}"; do
    bin=$NT_TOOL_DIR/$t
    readelf -hW "$bin" | grep -Eq 'Type:[[:space:]]+DYN' || fail "$t is not position independent"
    dynamic=$(readelf -dW "$bin")
    grep -Eq 'FLAGS_1.*\bPIE\b' <<<"$dynamic" || fail "$t is not linked as PIE"
    grep -Eq '\(FLAGS\).*\bBIND_NOW\b|FLAGS_1.*\bNOW\b' <<<"$dynamic" || fail "$t: no BIND_NOW (-z now)"
    readelf -lW "$bin" | grep -q GNU_RELRO || fail "$t: no RELRO segment (-z relro)"
done

# Our own objects, not libei's (which its packager may have built hardened too).
# shellcheck disable=SC2086 # the layers' archives, one word each
undefined=$(nm -u $NT_NODECLIENT)
grep -qw __stack_chk_fail <<<"$undefined" || fail "library built without the stack protector"
grep -Eq '__[a-z_]+_chk$' <(grep -vw __stack_chk_fail <<<"$undefined") ||
    fail "library built without _FORTIFY_SOURCE: no checked libc call"
echo "tools hardened: PIE, RELRO, BIND_NOW, stack protector, fortified"
