#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Drives the completion functions as bash does (COMP_WORDS, COMP_CWORD) and compares
# the candidates. epmd is a stand-in function here; the .deb test asks a real one.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=/dev/null
. "$NT_SOURCE_DIR/completion/nodetools"

HOSTNAME=box.example.org
epmd_names=$'epmd: up and running on port 4369 with data:\nname alpha at port 41213\nname beta at port 41214'
epmd() { [[ $1 == -names ]] && printf '%s\n' "$epmd_names"; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/conf"
touch "$work/registry.conf" "$work/rules.txt" "$work/conf/a"
cd "$work"

failures=0
# check EXPECTED WORD... : completes the last word; EXPECTED is the sorted candidates.
check() {
    local expected=$1 got
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$(complete -p "$1" | sed 's/.*-F \([^ ]*\) .*/\1/')" "$1" "${COMP_WORDS[COMP_CWORD]}" \
        "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    if [[ $got != "$expected" ]]; then
        echo "FAIL: [$*]: got '$got', expected '$expected'" >&2
        failures=$((failures + 1))
    fi
}

# option letters, only while options may still come
check "-H -I -L -e -h -i -l -s -u -v" mapadm -
check "-a -r -v"                      cfgpush -v -
check "-d -f -g -i -k -p -s -v"       nodejoin -
check ""                              cfgpush -r registry.conf alpha@box -
check ""                              nodejoin -i alpha@box -v-
# log types after -t, also after an option argument that bash split at ':'
check "event event/merge statistics statistics/merge traffic traffic/merge" recview -t ""
check "traffic traffic/merge"         recview -b 13 : 53 -t tr
check "alpha@box beta@box"            recview -b 13 : 53 -t traffic ""
check ""                              recview -i session_id = m-12 -t traffic alpha@box ""
# file operands and file arguments
check "conf registry.conf rules.txt"  cfgpush -a ""
check "registry.conf rules.txt"       cfgpush -v -r r
check "conf registry.conf rules.txt"  mapadm -I -u ""
check "conf registry.conf rules.txt"  mapadm -i ""
# node names where the node goes, nothing for table names and keys
check "alpha@box beta@box"            cfgpush -r registry.conf ""
check "beta@box"                      cfgpush -r registry.conf b
check ""                              mapadm -l ""
check ""                              mapadm -l numbers ""
check "alpha@box beta@box"            mapadm -l numbers 4711 ""
check "alpha@box beta@box"            mapadm -u rules.txt numbers ""
check ""                              mapadm -e ""
check "alpha@box beta@box"            mapadm -e numbers ""
check "alpha@box beta@box"            mapadm -enumbers ""
check "alpha@box beta@box"            mapadm -e numbers -L numbers ""
check "alpha@box beta@box"            nodejoin -k -i alpha@box ""
check ""                              nodejoin -g ""
check "alpha@box beta@box"            cfgpush -r registry.conf -- ""
# mapbuild: the type, files for the data file and the text file, nothing for the table
check "-h -o -t"                      mapbuild -
check "exact prefix"                  mapbuild -t ""
check "conf registry.conf rules.txt"  mapbuild -o ""
check ""                              mapbuild -t prefix ""
check "conf registry.conf rules.txt"  mapbuild -t prefix cc ""
# no port mapper: no node names, no error
epmd_names=""
check ""                              recview -l ""

((failures == 0)) || fail "$failures completion cases failed"
echo "completion cases pass"
