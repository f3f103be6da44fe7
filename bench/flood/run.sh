#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Peak resident memory of the tools while a hostile node floods them: message
# kinds a wait passes over (hundreds of thousands), long reply series, and
# messages far over the receive buffers' bounds. Each run's exit status and
# first line of standard error are shown with its peak RSS, beside a baseline
# run of the same tool. Starts its own port mapper and node and stops them by
# PID; removes its files.
#   bench/flood/run.sh [BUILD_DIR]   (ROUNDS=100000 flood rounds)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
rounds=${ROUNDS:-100000}
for t in recview mapadm cfgpush; do
  [ -x "$build/$t" ] || { echo "missing $build/$t: build first (scripts/build.sh ${1:-build})" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (scripts/setup.sh installs it)" >&2; exit 1; }

. scripts/local_cluster.sh
cluster_start flood-bench
mkdir -p "$work/ebin"
erlc -o "$work/ebin" bench/flood/oam.erl
node=flood$$@$host
cluster_node "flood$$" -pa "$work/ebin" -s oam start
printf 'x\n' > "$work/reg.cfg"

printf '%-50s %6s %10s %10s  %s\n' "run" status "out bytes" "peak KiB" "standard error (first line)"
# run LABEL TOOL ARGS...: the tool's status, output size, peak RSS and first error line.
run() {
  local label=$1 status bytes
  shift
  bytes=$(/usr/bin/time -f '%M' -o "$work/rss" "$build/$@" 2> "$work/err" | wc -c; exit "${PIPESTATUS[0]}") &&
    status=0 || status=$?
  printf '%-50s %6s %10s %10s  %s\n' "$label" "$status" "$bytes" "$(tail -n 1 "$work/rss")" \
    "$(head -n 1 "$work/err" | cut -c 1-60)"
}

run "recview, 256 chunks (baseline)" recview -t plain:256 "$node"
run "recview, $rounds rounds of 5 ignored kinds" recview -t "flood:$rounds" "$node"
run "recview, one binary of 64 MiB" recview -t big:67108864 "$node"
run "mapadm -L, 1000 texts of 32000 bytes (baseline)" mapadm -L flood:1000 "$node"
run "mapadm -L, $((rounds / 10)) texts and $((rounds / 100)) links" mapadm -L "flood:$((rounds / 10))" "$node"
run "mapadm -L, one binary of 64 MiB" mapadm -L big:67108864 "$node"
run "cfgpush, master query answered with 64 MiB" cfgpush -r "$work/reg.cfg" "$node"
