#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The TLS module takes nothing from the tool that loads it by name: every symbol
# it leaves undefined comes from the C library or OpenSSL (or is a weak one the
# toolchain provides), and it exports only its entry.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
need nm
module=$NT_TOOL_DIR/nodetools_tls.so
[[ -f $module ]] || fail "$module not built"
from_tool=$(nm -D --undefined-only "$module" | awk '$1 != "w" && $2 !~ /@(GLIBC|OPENSSL|GCC|CXXABI|GLIBCXX)/ {print $2}')
if [[ $NT_SANITIZE == 1 ]]; then
    from_tool=$(grep -Ev '^(__asan|__ubsan|__sanitizer|__lsan)' <<<"$from_tool" || true)
fi
[[ -z $from_tool ]] || fail "the module takes symbols by name: $from_tool"
exported=$(nm -D --defined-only "$module" | awk '$2 == "T" {print $3}')
[[ $exported == nodetools_tls_start ]] || fail "the module exports more than its entry: $exported"
echo "nodetools_tls.so: takes nothing by name, exports nodetools_tls_start"
