#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sets up, builds and runs the demo: reference nodes on this machine, a port
# mapper of the demo's own, and the tools run against them. Everything the demo
# starts is stopped by PID when it ends; the operator's ~/.erlang.cookie is never
# read or written (the demo has a HOME of its own).
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
scripts/setup.sh
scripts/build.sh build >/dev/null

. scripts/local_cluster.sh
cluster_start nodetools-demo
PATH=$root/build:$PATH

# The reference nodes' journal: every call, upload and restart of a service,
# one line each. It is kept after the demo, for the operator to read.
journal=$(mktemp --suffix=.log "${TMPDIR:-/tmp}/nodetools-demo-journal.XXXXXX")
echo "The reference nodes write what the tools ask of them to $journal"
# refnode_args NAME: what a reference node runs with, its database under $work.
refnode_args() {
  mkdir -p "$work/$1"
  printf '%s\n' -pa "$root/build/refnode/ebin" -mnesia dir "\"$work/$1/mnesia\"" \
    -refnode journal "\"$journal\"" -s refnode
}
# start_node NAME: a reference node.
start_node() {
  local args
  mapfile -t args < <(refnode_args "$1")
  cluster_node "$1" "${args[@]}"
}
# on NAME MODULE FUNCTION ARGS: a look at a node, as the demo's narrator.
on() { "$erl_call" -sname "$1" -a "$2 $3 $4"; echo; }
step() { printf '\n### %s\n$ %s\n' "$1" "${*:2}"; "${@:2}" || echo "(exit status $?)"; }

for n in alpha beta gamma delta; do start_node "$n"; done
a=alpha@$host b=beta@$host c=gamma@$host d=delta@$host

for part in demo/nodejoin.sh demo/cfgpush.sh demo/mapadm.sh demo/recview.sh demo/many.sh demo/services.sh demo/tls.sh; do
  [ -f "$part" ] && . "$part"
done
echo
echo "Demo done; stopping the nodes and the port mapper."
echo "What the nodes were asked, uploads and restarts: $journal"
