#!/usr/bin/env bash
# Sets up, builds and runs the demo: reference nodes on this machine, a port
# mapper of the demo's own, and the tools run against them. Everything the demo
# starts is stopped by PID when it ends; the operator's ~/.erlang.cookie is never
# read or written (the demo has a HOME of its own).
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
scripts/setup.sh
scripts/build.sh build >/dev/null

work=$(mktemp -d /tmp/nodetools-demo.XXXXXX)
export HOME=$work/home
mkdir -p "$HOME"
printf 'demo-cookie-%s\n' "$$" > "$HOME/.erlang.cookie"
chmod 0400 "$HOME/.erlang.cookie"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A port mapper of our own, on a free port, so that nothing else is touched.
for _ in $(seq 1 20); do
  export ERL_EPMD_PORT=$((20000 + RANDOM % 30000))
  epmd -port "$ERL_EPMD_PORT" >/dev/null 2>&1 &
  epmd_pid=$!
  for _ in $(seq 1 50); do epmd -names >/dev/null 2>&1 && break; sleep 0.05; done
  kill -0 "$epmd_pid" 2>/dev/null && break  # it exits at once when the port is taken
done
pids+=("$epmd_pid")
host=$(hostname -s)
erl_call=$(ls /usr/lib/erlang/lib/erl_interface-*/bin/erl_call | head -n 1)
PATH=$root/build:$PATH

# start_node NAME: a reference node, ready when it answers.
start_node() {
  mkdir -p "$work/$1"
  erl -sname "$1" -noshell -noinput -start_epmd false -pa "$root/build/refnode/ebin" \
      -mnesia dir "\"$work/$1/mnesia\"" >"$work/$1/log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 300); do
    "$erl_call" -sname "$1" -a 'erlang node' >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "node $1 did not start" >&2
  return 1
}
# on NAME MODULE FUNCTION ARGS: a look at a node, as the demo's narrator.
on() { "$erl_call" -sname "$1" -a "$2 $3 $4"; echo; }
step() { printf '\n### %s\n$ %s\n' "$1" "${*:2}"; "${@:2}" || echo "(exit status $?)"; }

for n in alpha beta gamma delta; do start_node "$n"; done
a=alpha@$host b=beta@$host c=gamma@$host d=delta@$host

for part in demo/nodejoin.sh demo/cfgpush.sh demo/mapadm.sh demo/recview.sh; do
  [ -f "$part" ] && . "$part"
done
echo
echo "Demo done; stopping the nodes and the port mapper."
