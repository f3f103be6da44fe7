#!/usr/bin/env bash
# The Debian package: built with cpack, its dependencies only the C/C++ runtimes,
# installed with dpkg -i, each tool's usage path and a real call against a reference
# node run from /usr/sbin, the completion asking a real port mapper, then dpkg -r.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
[[ $NT_SANITIZE == 1 ]] && skip "sanitizer build: the package is made from a release build"
[[ $(id -u) == 0 ]] || skip "dpkg -i needs root"
need cpack dpkg dpkg-deb dpkg-shlibdeps file flock erl epmd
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

# Depends: libc6 at least, and nothing but the C and C++ runtimes (no Erlang).
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort -u | xargs)
grep -qw libc6 <<<"$names" || fail "Depends lacks libc6: $depends"
for n in $names; do
    [[ $n == libc6 || $n == libgcc-s1 || $n == libstdc++6 ]] || fail "unexpected dependency $n: $depends"
done
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for t in "${TOOLS[@]}"; do
    for f in ./usr/sbin/$t ./usr/share/man/man8/$t.8 ./usr/share/bash-completion/completions/$t; do
        grep -qx "$f" <<<"$contents" || fail "$f not in the package"
    done
done

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg.log")"
installed=1
for t in "${TOOLS[@]}"; do
    check_usage "$t" "/usr/sbin/$t"
done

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
    [[ ! -e /usr/sbin/$t && ! -e /usr/share/man/man8/$t.8 ]] || fail "$t left behind by dpkg -r"
done
echo "package $(basename "$deb"): installed, ran, removed"
