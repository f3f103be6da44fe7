#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package: built with cpack, its dependencies only the C/C++ runtimes,
# installed with dpkg -i, each tool's usage path, --help and --version and a real call
# against a reference node run from PATH, mapbuild and its page found by name, the
# completion asking a real port mapper, then dpkg -r.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
[[ $NT_SANITIZE == 1 ]] && skip "sanitizer build: the package is made from a release build"
[[ $(id -u) == 0 ]] || skip "dpkg -i needs root"
need cpack dpkg dpkg-deb dpkg-shlibdeps file flock erl epmd man
package=nodetools

# One package test at a time on this machine, whichever build tree it runs from.
exec 9>/tmp/nodetools-deb-test.lock
flock -w 900 9 || fail "another package test holds /tmp/nodetools-deb-test.lock"
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    skip "$package is installed on this machine already; not replacing it (dpkg -r $package)"
fi

work=$(mktemp -d)
pids=()
installed=0
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    ((installed)) && dpkg -r "$package" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

cpack -G DEB -B "$work/pkg" --config "$NT_BUILD_DIR/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$work/cpack.log")"
debs=("$work"/pkg/*.deb)
((${#debs[@]} == 1)) || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}

# Depends: libc6 and OpenSSL's library under this release's name (found by
# dpkg-shlibdeps: OpenSSL is linked dynamically), and nothing but them and the
# C and C++ runtimes (no Erlang).
ssl=$(ssl_package)
[[ -n $ssl ]] || fail "no installed package holds libssl.so.3"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort -u | xargs)
grep -qw libc6 <<<"$names" || fail "Depends lacks libc6: $depends"
grep -qxF "$ssl" <(tr ' ' '\n' <<<"$names") || fail "Depends lacks $ssl: $depends"
for n in $names; do
    [[ $n == libc6 || $n == libgcc-s1 || $n == libstdc++6 || $n == "$ssl" ]] ||
        fail "unexpected dependency $n: $depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for t in "${TOOLS[@]}"; do
    for f in ./usr/sbin/$t ./usr/share/man/man8/$t.8.gz ./usr/share/bash-completion/completions/$t; do
        grep -qx "$f" <<<"$contents" || fail "$f not in the package"
    done
done
for f in ./usr/bin/mapbuild ./usr/share/man/man1/mapbuild.1.gz ./usr/share/doc/nodetools/copyright; do
    grep -qx "$f" <<<"$contents" || fail "$f not in the package"
done

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg.log")"
installed=1
for t in "${TOOLS[@]}"; do
    check_usage "$t" "/usr/sbin/$t"
done
# By name from PATH, as an operator runs them after installing.
bare_env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin)
for t in "${COMMANDS[@]}"; do
    check_help_version "$t" "$t"
done
run_bare sh -c 'command -v mapbuild'
[[ $out == /usr/bin/mapbuild ]] || fail "mapbuild from PATH: '$out'"
printf 'b\t2\na\t1\n' >"$work/t.txt"
run_bare mapbuild -t prefix t "$work/t.txt"
[[ $status == 0 && $out == $'mapbuild 1 t prefix 2\na\t1\nb\t2' ]] ||
    fail "installed mapbuild: status $status, stdout: $out, stderr: $err"
for page in "mapbuild" "8 mapadm"; do
    # shellcheck disable=SC2086  # section and name
    text=$(MANWIDTH=80 man $page 2>&1) || fail "man $page: $text"
    [[ $text == *NAME* ]] || fail "man $page shows no page: $text"
done
bare_env=()

# A reference node with a port mapper of its own, a temporary HOME and cookie.
home=$work/home
mkdir -p "$home"
printf 'debcookie%s\n' "$$" >"$home/.erlang.cookie"
chmod 0400 "$home/.erlang.cookie"
port=$(free_port)
epmd -port "$port" >"$work/epmd.log" 2>&1 &
pids+=($!)
alive=deb$$
host=${HOSTNAME%%.*}
export ERL_EPMD_PORT=$port
HOME=$home erl -sname "$alive" -noshell -noinput -start_epmd false -pa "$NT_REFNODE_EBIN" \
    -mnesia dir "\"$work/mnesia\"" >"$work/node.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
    epmd -names 2>/dev/null | grep -q "^name $alive at port" && break
    sleep 0.1
done
epmd -names 2>/dev/null | grep -q "^name $alive at port" ||
    fail "reference node did not register: $(cat "$work/node.log" "$work/epmd.log")"

bare_env=(HOME="$home" ERL_EPMD_PORT="$port")
run_bare /usr/sbin/nodejoin -v -k -i "$alive@$host"
[[ $status == 0 && $out == *"System initialized"* ]] ||
    fail "installed nodejoin against $alive@$host: status $status, stdout: $out, stderr: $err"

# The installed completion, with node names from the real port mapper.
(
    # shellcheck source=/dev/null
    . /usr/share/bash-completion/completions/nodejoin
    COMP_WORDS=(nodejoin -i "$alive")
    COMP_CWORD=2
    _nodetools_nodejoin nodejoin "$alive" -i
    [[ ${COMPREPLY[*]} == "$alive@$host" ]] || fail "completion offered '${COMPREPLY[*]}', not $alive@$host"
)

dpkg -r "$package" >"$work/dpkg.log" 2>&1 || fail "dpkg -r failed: $(cat "$work/dpkg.log")"
installed=0
for t in "${TOOLS[@]}"; do
    [[ ! -e /usr/sbin/$t && ! -e /usr/share/man/man8/$t.8.gz ]] || fail "$t left behind by dpkg -r"
done
[[ ! -e /usr/bin/mapbuild ]] || fail "mapbuild left behind by dpkg -r"
echo "package $(basename "$deb"): installed, ran, removed"
