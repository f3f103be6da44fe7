#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A one-call run over TLS against the same run over plain TCP: recview -l
# against a node on TLS distribution (mutual certificates, TLS 1.3) and
# against a plain node, interleaved, RUNS times each. Prints the medians of
# the client's CPU time (user + system) and wall time per run, and their ratio.
# With PROFILE=1, also where a TLS run's CPU goes (perf, by library and by
# function), for the parts: loading libssl, configuration, files, handshake.
# Usage: bench/tls/startup.sh [BUILD_DIR]    RUNS=200
# Starts its own port mapper and nodes with a HOME and certificates of its own
# and stops them by PID.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)
runs=${RUNS:-200}
[ -x "$build/recview" ] || { echo "missing $build/recview: build first (scripts/build.sh $build)" >&2; exit 1; }

. scripts/local_cluster.sh
cluster_start bench-tls-start
cluster_tls
mkdir -p "$work/ebin"
erlc -o "$work/ebin" bench/tls/oam.erl
cluster_tls_node tstart -pa "$work/ebin"
cluster_node pstart -pa "$work/ebin"

python3 - "$runs" "$build/recview" "tstart@$host" "pstart@$host" "$tools_optfile" <<'PY'
import os, resource, statistics, subprocess, sys, time
runs, recview, tls_node, tcp_node, optfile = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
env_tls = dict(os.environ, NODETOOLS_SSL_DIST_OPTFILE=optfile)
cases = {"tls": ([recview, "-l", tls_node], env_tls), "tcp": ([recview, "-l", tcp_node], os.environ)}
cpu = {k: [] for k in cases}
wall = {k: [] for k in cases}
for _ in range(runs):  # interleaved, so that drift hits both alike
    for k, (cmd, env) in cases.items():
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        r = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall[k].append(time.perf_counter() - t)
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu[k].append((r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime))
        if r.returncode != 0:
            sys.exit("recview over %s failed: %s" % (k, r.stderr.decode()))
m = lambda v: statistics.median(v) * 1000
print("recview -l, median of %d runs each:" % runs)
print("  %-4s CPU %6.2f ms  wall %6.2f ms" % ("TLS", m(cpu["tls"]), m(wall["tls"])))
print("  %-4s CPU %6.2f ms  wall %6.2f ms" % ("TCP", m(cpu["tcp"]), m(wall["tcp"])))
print("  TLS / TCP: CPU %.2f (target <= 2), wall %.2f" % (m(cpu["tls"]) / m(cpu["tcp"]), m(wall["tls"]) / m(wall["tcp"])))
PY

if [ "${PROFILE:-0}" = 1 ]; then
  command -v perf >/dev/null || { echo "PROFILE=1 needs perf" >&2; exit 1; }
  NODETOOLS_SSL_DIST_OPTFILE=$tools_optfile perf record -q -F 20000 -o "$work/perf.data" -- \
    sh -c "for i in \$(seq 1 $runs); do '$build/recview' -l tstart@$host > /dev/null; done" 2>/dev/null
  echo; echo "TLS runs, CPU by library:"
  perf report -i "$work/perf.data" --comm recview --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -12
  echo; echo "TLS runs, CPU by function (top 25):"
  perf report -i "$work/perf.data" --comm recview --sort dso,sym --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -25
fi
