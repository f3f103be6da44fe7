#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times `nodejoin -k -i NODE` against erl_call making one remote call to the same node:
# both join the distribution as a C node, connect, make one call and exit.
# Usage: bench/nodejoin/run.sh [RUNS]   (the tools are taken from build/)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
runs=${1:-200}
[ -x build/nodejoin ] || scripts/build.sh build >/dev/null
. scripts/local_cluster.sh
cluster_start nodejoin-bench
mkdir -p "$work/ebin"
erlc -o "$work/ebin" bench/nodejoin/oam.erl
node=bench@$host
cluster_node bench -pa "$work/ebin"

python3 - "$runs" "${NODEJOIN:-$root/build/nodejoin}" "$erl_call" "$node" <<'PY'
import statistics, subprocess, sys, time
runs, nodejoin, erl_call, node = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
alive = node.split("@")[0]
cmds = {
    "nodejoin -k -i": [nodejoin, "-k", "-i", node],
    "erl_call -a": [erl_call, "-sname", alive, "-a", "oam initialize_system [[%s]]" % node],
}
times = {k: [] for k in cmds}
for i in range(runs):          # interleaved, so that drift hits both alike
    for name, cmd in cmds.items():
        t = time.perf_counter()
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times[name].append(time.perf_counter() - t)
        if r.returncode != 0:
            sys.exit("%s failed: %s" % (name, r.stderr.decode()))
med = {k: statistics.median(v) * 1000 for k, v in times.items()}
for k in cmds:
    print("%-16s median %.2f ms over %d runs" % (k, med[k], runs))
print("ratio nodejoin / erl_call: %.2f" % (med["nodejoin -k -i"] / med["erl_call -a"]))
PY
