#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The tools over TLS distribution (mutual certificates, TLS 1.3) against the same
# runs over plain TCP and against an Erlang hidden node on TLS doing the same:
#   download: recview -t bench NODE > /dev/null, BENCH_BYTES in 262138-byte chunks
#   upload:   cfgpush -a FILE NODE, BENCH_BYTES in 262144-byte chunks
#   nodejoin -k -i NODE, one whole run, TLS against plain (median of JOIN_RUNS)
# Prints each run, the medians, the ratios and the tools' peak RSS.
# Usage: bench/tls/run.sh [BUILD_DIR]   RUNS=3, BENCH_BYTES=268435456, JOIN_RUNS=50
# Starts its own port mapper and nodes with a HOME and certificates of its own
# and stops them by PID.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
bytes=${BENCH_BYTES:-268435456}
runs=${RUNS:-3}
join_runs=${JOIN_RUNS:-50}
for f in "$build/recview" "$build/cfgpush" "$build/nodejoin" "$build/bench/recview/ebin/oam.beam"; do
  [ -e "$f" ] || { echo "missing $f: build first (scripts/build.sh $build -DNODETOOLS_BENCHMARKS=ON)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }

. scripts/local_cluster.sh
cluster_start bench-tls
cluster_tls
export BENCH_BYTES=$bytes BENCH_CHUNK=262138
mkdir -p "$work/up" "$work/join"
erlc -o "$work/up" bench/cfgpush/oam.erl bench/cfgpush/bench_client.erl
erlc -o "$work/join" bench/nodejoin/oam.erl
down=$build/bench/recview/ebin
cluster_tls_node tsend -pa "$down"
cluster_node psend -pa "$down"
cluster_tls_node tsink -pa "$work/up"
cluster_node psink -pa "$work/up"
cluster_tls_node tjoin -pa "$work/join"
cluster_node pjoin -pa "$work/join"
tls=(env "NODETOOLS_SSL_DIST_OPTFILE=$tools_optfile")
erl_tls=(-proto_dist inet_tls -ssl_dist_optfile "$node_optfile")

file=$work/upload.bin
head -c "$bytes" /dev/urandom > "$file"
: > "$work/rss"
now() { date +%s.%N; }
mbs() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# timed LABEL CMD...: runs CMD, appends MB/s to $work/LABEL and its peak RSS to $work/rss.
timed() {
  local label=$1 t0 t1
  shift
  t0=$(now)
  /usr/bin/time -f '%M' -o "$work/usage" "$@" > /dev/null
  t1=$(now)
  tail -n 1 "$work/usage" >> "$work/rss"
  mbs "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" >> "$work/$label"
  echo >> "$work/$label"
}

for i in $(seq 1 "$runs"); do
  timed down_tls "${tls[@]}" "$build/recview" -t bench "tsend@$host"
  timed down_tcp "$build/recview" -t bench "psend@$host"
  erl -sname "brecv$$_$i" -hidden -noshell -noinput -start_epmd false "${erl_tls[@]}" -pa "$down" \
      -s bench_recv run "tsend@$host" > "$work/erl.out" 2>&1
  read -r got us < "$work/erl.out"
  [ "$got" = "$bytes" ] || { echo "Erlang receiver: $(cat "$work/erl.out")" >&2; exit 1; }
  mbs "$(awk -v u="$us" 'BEGIN { print u / 1e6 }')" >> "$work/down_erl"
  echo >> "$work/down_erl"

  timed up_tls "${tls[@]}" "$build/cfgpush" -a "$file" "tsink@$host"
  timed up_tcp "$build/cfgpush" -a "$file" "psink@$host"
  erl -sname "bsend$$_$i" -hidden -noshell -noinput -start_epmd false "${erl_tls[@]}" -pa "$work/up" \
      -run bench_client run "tsink@$host" "$file" > "$work/erl.out" 2>&1
  read -r got secs < "$work/erl.out"
  [ "$got" = "$bytes" ] || { echo "Erlang sender: $(cat "$work/erl.out")" >&2; exit 1; }
  mbs "$secs" >> "$work/up_erl"
  echo >> "$work/up_erl"
  l() { tail -n 1 "$work/$1"; }
  echo "run $i: download TLS $(l down_tls), TCP $(l down_tcp), Erlang TLS $(l down_erl);" \
       "upload TLS $(l up_tls), TCP $(l up_tcp), Erlang TLS $(l up_erl) MB/s"
done
rm -f "$file"

join=$(python3 - "$join_runs" "$build/nodejoin" "tjoin@$host" "pjoin@$host" "$tools_optfile" <<'PY'
import os, statistics, subprocess, sys, time
runs, nodejoin, tls_node, tcp_node, optfile = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
env_tls = dict(os.environ, NODETOOLS_SSL_DIST_OPTFILE=optfile)
cases = {"tls": ([nodejoin, "-k", "-i", tls_node], env_tls), "tcp": ([nodejoin, "-k", "-i", tcp_node], os.environ)}
times = {k: [] for k in cases}
for _ in range(runs):  # interleaved, so that drift hits both alike
    for k, (cmd, env) in cases.items():
        t = time.perf_counter()
        r = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times[k].append(time.perf_counter() - t)
        if r.returncode != 0:
            sys.exit("nodejoin %s failed: %s" % (k, r.stderr.decode()))
print("%.2f %.2f" % (statistics.median(times["tls"]) * 1000, statistics.median(times["tcp"]) * 1000))
PY
)
read -r join_tls join_tcp <<< "$join"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
m() { median < "$work/$1"; }
echo
printf '%d bytes, %d runs each, medians (MB/s = 10^6 bytes/s):\n' "$bytes" "$runs"
printf '  %-12s %10s %10s %16s\n' "" "tool TLS" "tool TCP" "Erlang node TLS"
printf '  %-12s %10s %10s %16s\n' download "$(m down_tls)" "$(m down_tcp)" "$(m down_erl)"
printf '  %-12s %10s %10s %16s\n' upload "$(m up_tls)" "$(m up_tcp)" "$(m up_erl)"
echo "  recview over TLS / Erlang hidden node over TLS: $(ratio "$(m down_tls)" "$(m down_erl)") (target >= 10)"
echo "  cfgpush over TLS / Erlang hidden node over TLS: $(ratio "$(m up_tls)" "$(m up_erl)") (target >= 1)"
echo "  recview TLS / TCP: $(ratio "$(m down_tls)" "$(m down_tcp)"), cfgpush TLS / TCP: $(ratio "$(m up_tls)" "$(m up_tcp)")"
echo "  nodejoin -k -i, median of $join_runs: TLS $join_tls ms, TCP $join_tcp ms"
echo "  peak RSS of the tools: $(sort -n "$work/rss" | tail -n 1) KiB (target < 8192)"
