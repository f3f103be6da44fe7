# SPDX-License-Identifier: Apache-2.0
# Part of demo.sh: tools run at the same time against one node, and a node that
# runs without a port mapper, as containers often set clusters up.

# Two lookups started together through the same node; each answer as it came.
two_lookups() {
  local one two s1=0 s2=0
  cluster_spawn mapadm -l cc 46871234 "$b" >"$work/one.out" 2>&1
  one=$!
  cluster_spawn mapadm -l cc 4611 "$b" >"$work/two.out" 2>&1
  two=$!
  cluster_wait "$one" || s1=$?
  cluster_wait "$two" || s2=$?
  printf 'mapadm -l cc 46871234 (status %d): %s\n' "$s1" "$(cat "$work/one.out")"
  printf 'mapadm -l cc 4611 (status %d): %s\n' "$s2" "$(cat "$work/two.out")"
}
step "Two lookups at the same time through one node, both answered" two_lookups

# zeta listens on a port of its own and registers with no port mapper; every
# node of such a cluster knows the port (-erl_epmd_port N, or ERL_DIST_PORT=N
# on newer releases).
cluster_free_port
zeta_port=$free_port
mapfile -t args < <(refnode_args zeta)
cluster_portless_node zeta "$zeta_port" "${args[@]}"
z=zeta@$host
echo
echo "### zeta runs without a port mapper: erl -sname zeta -erl_epmd_port $zeta_port -start_epmd false"
step "The port mapper knows the other nodes, not zeta" epmd -names
step "Asked through the port mapper, the tool cannot find zeta" recview -v -l "$z"
step "With ERL_DIST_PORT=$zeta_port the tool goes straight to that port, as zeta's peers do" \
  env ERL_DIST_PORT="$zeta_port" recview -l "$z"
