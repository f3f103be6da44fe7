#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The five pages, as the build fills them in, lint clean, carry the version and document
# every option, the environment and the statuses.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
need groff mandoc

declare -A OPTION_STRING=([mapadm]=He:shuivlLI [recview]=lfdsnb:e:r:i:t:v [cfgpush]=va:r:
                          [nodejoin]=ifskvg:p:d:)
declare -A STATUSES=([mapadm]="0 1 2" [recview]="0 1 2" [cfgpush]="0 1 2 255" [nodejoin]="0 1 2")
SECTIONS=(NAME SYNOPSIS DESCRIPTION OPTIONS OPERANDS ENVIRONMENT FILES "EXIT STATUS" DIAGNOSTICS
          "SEE ALSO")

# The lines of one section of a page.
section() { awk -v s=".SH $2" '/^\.SH/ { on = ($0 == s) ; next } on' "$1"; }

# Lint and version, every page.
for page in "${TOOLS[@]/%/.8}" mapbuild.1; do
    tool=${page%.*}
    page=$NT_BUILD_DIR/man/$page
    [[ -f $page ]] || fail "$page missing"
    head -n 1 "$page" | grep -qF "\"nodetools $NT_VERSION\"" || fail "$tool: page not of version $NT_VERSION"
    grep -q '@[A-Z_]*@' "$page" && fail "$tool: page holds an unfilled @VARIABLE@"
    msg=$(groff -ww -man -z "$page" 2>&1) || fail "$tool.8: groff failed: $msg"
    [[ -z $msg ]] || fail "$tool.8: groff warns: $msg"
    msg=$(groff -ww -man -Tutf8 "$page" 2>&1 >/dev/null) || fail "$tool.8: groff -Tutf8 failed: $msg"
    [[ -z $msg ]] || fail "$tool.8: groff -Tutf8 warns: $msg"
    msg=$(mandoc -Tlint "$page" 2>&1) || fail "$tool.8: mandoc -Tlint: $msg"
    [[ -z $msg ]] || fail "$tool.8: mandoc -Tlint: $msg"
    if command -v man >/dev/null 2>&1; then
        msg=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "$tool.8: man -l failed: $msg"
        [[ -z $msg ]] || fail "$tool.8: man -l warns: $msg"
    fi
done

for tool in "${TOOLS[@]}"; do
    page=$NT_BUILD_DIR/man/$tool.8
    for s in "${SECTIONS[@]}"; do
        grep -qx "\.SH $s" "$page" || fail "$tool.8: no section $s"
    done
    letters=${OPTION_STRING[$tool]//:/}
    options=$(section "$page" OPTIONS)
    for ((i = 0; i < ${#letters}; i++)); do
        grep -Eq "^\.BI? \\\\-${letters:i:1}( |\$)" <<<"$options" ||
            fail "$tool.8: option -${letters:i:1} not documented under OPTIONS"
    done
    environment=$(section "$page" ENVIRONMENT)
    for v in HOME ERL_DEBUG_DIST ERL_EPMD_PORT; do
        grep -qx "\.B $v" <<<"$environment" || fail "$tool.8: $v not under ENVIRONMENT"
    done
    statuses=$(section "$page" "EXIT STATUS" | grep -A1 -x '\.TP' | sed -n 's/^\.B //p' | xargs)
    [[ $statuses == "${STATUSES[$tool]}" ]] ||
        fail "$tool.8: exit statuses '$statuses', expected '${STATUSES[$tool]}'"
    # Each section read whole first: grep -q would end the pipe early (SIGPIPE under pipefail).
    diagnostics=$(section "$page" DIAGNOSTICS)
    grep -q 'unreachable' <<<"$diagnostics" || fail "$tool.8: unreachable node not explained"
    for code in 1 3 4; do
        grep -qx "\.B \\\\-$code" <<<"$diagnostics" || fail "$tool.8: code -$code not explained"
    done
    options_text=$(section "$page" OPTIONS)
    for o in help version; do
        grep -qx "\.B \\\\-\\\\-$o" <<<"$options_text" || fail "$tool.8: --$o not under OPTIONS"
    done
    grep -qF "$tool: write error on standard output" <<<"$diagnostics" ||
        fail "$tool.8: the write error not explained"
done

page=$NT_BUILD_DIR/man/mapbuild.1
for s in NAME SYNOPSIS DESCRIPTION OPTIONS OPERANDS "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO"; do
    grep -qx "\.SH $s" "$page" || fail "mapbuild.1: no section $s"
done
options_text=$(section "$page" OPTIONS | grep '^\.B')
for o in '\-t' '\-o' '\-h' '\-\-help' '\-\-version'; do
    grep -qF -- "$o" <<<"$options_text" || fail "mapbuild.1: option $o not under OPTIONS"
done
statuses=$(section "$page" "EXIT STATUS" | grep -A1 -x '\.TP' | sed -n 's/^\.B //p' | xargs)
[[ $statuses == "0 1 2" ]] || fail "mapbuild.1: exit statuses '$statuses', expected '0 1 2'"
echo "5 pages lint clean"
