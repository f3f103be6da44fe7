#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# recview's download throughput: BENCH_BYTES (default 1 GiB) streamed by a node
# sender in 262138-byte chunks, each acknowledged, to
#   recview -t bench NODE > /dev/null     (peak RSS from /usr/bin/time)
#   min_client, the least a C node on ei does with the same protocol
#   an Erlang hidden node with the same protocol
# and over raw loopback TCP (streaming freely, and stop-and-wait) as the limit.
# Prints each run, then the best and median MB/s (1 MB = 10^6 bytes) of each, the
# ratios, and the CPU time of recview and of the minimal client (less shaken by
# other load on the machine than wall-clock rates).
# Usage: bench/recview/run.sh [BUILD_DIR]   (RUNS=3 by default)
# Starts its own port mapper and nodes on a free port with a HOME of its own and
# stops them by PID.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
bytes=${BENCH_BYTES:-1073741824}
runs=${RUNS:-3}
chunk=262138
ebin=$build/bench/recview/ebin
for f in "$build/recview" "$build/bench/recview/min_client" "$build/bench/recview/tcp_limit" "$ebin/oam.beam"; do
  [ -e "$f" ] || { echo "missing $f: build first (scripts/build.sh $build -DNODETOOLS_BENCHMARKS=ON)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

. scripts/local_cluster.sh
cluster_start bench-recview
export BENCH_BYTES=$bytes BENCH_CHUNK=$chunk
node=bsend$$@$host
cluster_node "bsend$$" -pa "$ebin"

now() { date +%s.%N; }
mbs() { python3 -c "print(f'{$1 / $2 / 1e6:.0f}')"; }
best() { sort -n | tail -n 1; }
: > "$work/recview" ; : > "$work/min" ; : > "$work/erl" ; : > "$work/tcp" ; : > "$work/tcpack"
rss_max=0
for i in $(seq 1 "$runs"); do
  t0=$(now)
  /usr/bin/time -f '%M %U %S' -o "$work/rss" "$build/recview" -t bench "$node" > "${RECVIEW_OUT:-/dev/null}"
  t1=$(now)
  read -r rss ru rs < <(tail -n 1 "$work/rss")
  echo "$ru $rs" | awk '{print $1 + $2}' >> "$work/recview.cpu"
  [ "$rss" -gt "$rss_max" ] && rss_max=$rss
  r=$(mbs "$bytes" "$(python3 -c "print($t1 - $t0)")")
  echo "$r" >> "$work/recview"

  read -r got secs < <(/usr/bin/time -f '%U %S' -o "$work/mincpu" "$build/bench/recview/min_client" "$node" "$cookie")
  awk '{print $1 + $2}' "$work/mincpu" >> "$work/min.cpu"
  [ "$got" = "$bytes" ] || { echo "min_client got $got bytes" >&2; exit 1; }
  m=$(mbs "$bytes" "$secs")
  echo "$m" >> "$work/min"

  erl -sname "brecv$$_$i" -hidden -noshell -noinput -start_epmd false -pa "$ebin" \
      -s bench_recv run "$node" > "$work/erl.out" 2>&1 &
  epid=$!
  cluster_pids+=($epid)
  wait "$epid" || true
  read -r got us < "$work/erl.out"
  [ "$got" = "$bytes" ] || { echo "Erlang receiver: $(cat "$work/erl.out")" >&2; exit 1; }
  e=$(mbs "$bytes" "$(python3 -c "print($us / 1e6)")")
  echo "$e" >> "$work/erl"

  "$build/bench/recview/tcp_limit" "$bytes" "$chunk" > "$work/tcp.out"
  ts=$(mbs "$bytes" "$(awk '/^stream/ {print $2}' "$work/tcp.out")")
  ta=$(mbs "$bytes" "$(awk '/^ack/ {print $2}' "$work/tcp.out")")
  echo "$ts" >> "$work/tcp"
  echo "$ta" >> "$work/tcpack"
  echo "run $i: recview $r MB/s (peak RSS $rss KiB), min_client $m, Erlang hidden node $e," \
       "TCP stream $ts, TCP stop-and-wait $ta"
done

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo
echo "$bytes bytes in chunks of $chunk, $runs runs:"
printf '  %-26s %8s %8s\n' "" "best" "median"
for k in "recview:recview > /dev/null" "min:minimal ei client" "erl:Erlang hidden node" \
         "tcp:raw TCP, streaming" "tcpack:raw TCP, stop-and-wait"; do
  printf '  %-26s %8s %8s MB/s\n' "${k#*:}" "$(best < "$work/${k%%:*}")" "$(median < "$work/${k%%:*}")"
done
for k in "min:minimal ei client" "erl:Erlang hidden node" "tcp:raw TCP, streaming" \
         "tcpack:raw TCP, stop-and-wait"; do
  printf '  recview / %-26s best %s, median %s\n' "${k#*:}:" \
         "$(ratio "$(best < "$work/recview")" "$(best < "$work/${k%%:*}")")" \
         "$(ratio "$(median < "$work/recview")" "$(median < "$work/${k%%:*}")")"
done
echo "  CPU seconds (user + system), median: recview $(median < "$work/recview.cpu")," \
     "minimal ei client $(median < "$work/min.cpu")"
echo "  recview peak RSS: $rss_max KiB"
