#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The TLS module takes nothing from the tool that loads it by name: no symbol
# it leaves undefined is one the library (or a tool's own code) defines; and it
# exports only its entry.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
need nm comm
module=$NT_TOOL_DIR/nodetools_tls.so
[[ -f $module ]] || fail "$module not built"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm -D --undefined-only "$module" | awk '{print $NF}' | sed 's/@.*//' | sort -u >"$work/wanted"
# shellcheck disable=SC2086 # the layers' archives, one word each
nm --defined-only -g $NT_NODECLIENT 2>/dev/null | awk 'NF == 3 {print $3}' >"$work/ours"
for t in "${TOOLS[@]}"; do
    nm --defined-only "$NT_TOOL_DIR/$t" 2>/dev/null | awk 'NF == 3 && $2 ~ /[TDBR]/ {print $3}' >>"$work/ours"
done
sort -u -o "$work/ours" "$work/ours"
taken=$(comm -12 "$work/wanted" "$work/ours" | grep -Ev '^(_init|_fini|__bss_start|_edata|_end|__(asan|ubsan|lsan|sanitizer)_.*)$' || true)
[[ -z $taken ]] || fail "the module takes symbols of the tools by name: $taken"
exported=$(nm -D --defined-only "$module" | awk '$2 == "T" {print $3}')
[[ $exported == nodetools_tls_start ]] || fail "the module exports more than its entry: $exported"
echo "nodetools_tls.so: takes nothing from the tools by name, exports nodetools_tls_start"
