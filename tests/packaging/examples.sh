#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every example of the five pages, as the build fills them in, run in page order against
# reference nodes named as in the pages (alpha@host1 ... delta@host4), which hold the log
# entries the examples look for: each ends with status 0 and returns something (output,
# or the file it writes), unless it is an action that prints nothing without -v.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
need erl epmd timeout

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

home=$work/home
mkdir -p "$home" "$work/run"
printf 'examplecookie%s\n' "$$" >"$home/.erlang.cookie"
chmod 0400 "$home/.erlang.cookie"
port=$(free_port)
epmd -port "$port" >"$work/epmd.log" 2>&1 &
pids+=($!)
export ERL_EPMD_PORT=$port
host=${HOSTNAME%%.*}

# What the examples read: text files, configuration files, and log entries on alpha.
cd "$work/run"
printf '# numbers\n4711\tone\n4712\ttwo\n' >numbers.txt
printf '46\tSweden\n4687\tStockholm\n' >prefixes.txt
printf 'registry=1\n' >registry.conf
printf 'dividazer=1\n' >dividazer.conf
entries='refnode_log:append(traffic, {{2026,4,1},{14,0,0}}, [{session_id,"m-12"},{caller,alice}], "call set up"),
         refnode_log:append(event, {{2026,4,1},{9,30,0}}, [{severity,warning},{source,disk}], "disk 80% full"),
         refnode_log:append(event, {{2026,4,2},{9,30,0}}, [{severity,warning},{source,disk}], "next day")'
for name in alpha beta gamma delta; do
    eval_args=()
    [[ $name == alpha ]] && eval_args=(-eval "$entries")
    mkdir -p "$work/$name"
    HOME=$home erl -sname "$name$$" -noshell -noinput -start_epmd false -pa "$NT_REFNODE_EBIN" \
        -mnesia dir "\"$work/$name/mnesia\"" "${eval_args[@]}" >"$work/$name.log" 2>&1 &
    pids+=($!)
done
for name in alpha beta gamma delta; do
    for _ in $(seq 1 300); do
        epmd -port "$port" -names 2>/dev/null | grep -q "^name $name$$ at port" && break
        sleep 0.1
    done
    epmd -port "$port" -names 2>/dev/null | grep -q "^name $name$$ at port" ||
        fail "node $name did not register: $(cat "$work/$name.log")"
done

# The lines between .nf and .fi in the EXAMPLES section, as a shell reads them.
examples() {
    awk '/^\.SH/ { on = ($0 == ".SH EXAMPLES"); next }
         on && /^\.nf/ { code = 1; next }
         on && /^\.fi/ { code = 0; next }
         on && code' "$1" |
        sed -E 's/\\-/-/g; s/\b(alpha|beta|gamma|delta)@host[0-9]\b/\1'"$$@$host"'/g'
}

bare_env=(HOME="$home" ERL_EPMD_PORT="$port" PATH="$NT_TOOL_DIR:/usr/bin:/bin")
count=0
for page in nodejoin.8 mapbuild.1 mapadm.8 cfgpush.8 recview.8; do
    while IFS= read -r cmd; do
        count=$((count + 1))
        [[ $cmd == *" -f "* ]] && cmd="timeout 3 $cmd"  # follows until interrupted
        # mapadm is always c42: a run right after another may meet a node that has not
        # yet seen the previous one go.
        for _ in $(seq 1 20); do
            run_bare bash -c "$cmd"
            [[ $err == *"Node is unreachable"* ]] || break
            sleep 0.3
        done
        ok=0
        [[ $status == 0 || ($cmd == "timeout 3 "* && $status == 124) ]] && ok=1
        ((ok)) || fail "$page: '$cmd': status $status, stderr: $err"
        file=$(sed -nE 's/.*(> |-o )([^ ]+).*/\2/p' <<<"$cmd")
        if [[ -n $file ]]; then
            [[ -s $file ]] || fail "$page: '$cmd' wrote nothing to $file"
        elif [[ -z $out && ! ($cmd =~ ^(nodejoin|cfgpush)\  || $cmd =~ ^mapadm\ .*-[iu]\ ) ]]; then
            fail "$page: '$cmd' returned nothing (stderr: $err)"
        fi
    done < <(examples "$NT_BUILD_DIR/man/$page")
done
((count >= 15)) || fail "only $count examples found"
echo "$count examples of the pages ran and returned something"
