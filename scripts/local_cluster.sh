# SPDX-License-Identifier: Apache-2.0
# Sourced by the demo and the benchmarks: a private world of Erlang nodes on this
# machine. Everything it starts is stopped by PID when the shell exits, and the
# operator's own ~/.erlang.cookie is never read or written.
#
#   cluster_start NAME      $work (a temp dir, removed at exit), HOME=$work/home with
#                           a cookie ($cookie), a port mapper on a free port
#                           (ERL_EPMD_PORT), $host, $erl_call; the nodes' Erlang
#                           from NODETOOLS_TEST_OTP when set
#   cluster_node ALIVE ARGS a node "erl -sname ALIVE ARGS", back when it answers
#   cluster_spawn CMD...    any other process to stop at exit ($! is its PID)
#   cluster_wait PID        waits for a process cluster_spawn started, which is then
#                           no longer stopped at exit; its exit status
#   cluster_free_port       a loopback TCP port nothing listens on ($free_port)
#   cluster_portless_node ALIVE PORT ARGS  a node without a port mapper: it listens
#                           on PORT (-erl_epmd_port), is registered nowhere, and is
#                           reached on that port alone; back when it answers
#   cluster_tls             a throwaway PKI in $work/pki; $node_optfile, the nodes'
#                           file (mutual TLS, TLS 1.3 and 1.2), $tools_optfile, a
#                           file with the tools' own certificate
#   cluster_tls_node ALIVE ARGS  a node on TLS distribution with $node_optfile,
#                           back when the port mapper has its name

cluster_pids=()

cluster_stop() {
  local pid
  for pid in "${cluster_pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${cluster_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${work:-}" ] && rm -rf "$work"
}

cluster_spawn() {
  "$@" &
  cluster_pids+=($!)
}

cluster_start() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap cluster_stop EXIT
  export HOME=$work/home
  mkdir -p "$HOME"
  cookie=$1-cookie-$$
  printf '%s\n' "$cookie" > "$HOME/.erlang.cookie"
  chmod 0400 "$HOME/.erlang.cookie"
  host=$(hostname -s)
  # NODETOOLS_TEST_OTP: the bin folder of another Erlang/OTP for the nodes (see README).
  if [ -n "${NODETOOLS_TEST_OTP:-}" ]; then
    export PATH=$NODETOOLS_TEST_OTP:$PATH
    erl_call=$NODETOOLS_TEST_OTP/erl_call
  else
    erl_call=$(ls /usr/lib/erlang/lib/erl_interface-*/bin/erl_call | head -n 1)
  fi
  local epmd_pid
  for _ in $(seq 1 20); do
    export ERL_EPMD_PORT=$((20000 + RANDOM % 30000))
    epmd -port "$ERL_EPMD_PORT" >/dev/null 2>&1 &
    epmd_pid=$!
    for _ in $(seq 1 50); do epmd -names >/dev/null 2>&1 && break; sleep 0.05; done
    kill -0 "$epmd_pid" 2>/dev/null && break  # it exits at once when the port is taken
  done
  cluster_pids+=("$epmd_pid")
}

# cluster_ready ALIVE COMMAND...: waits (30 s at most) until COMMAND succeeds, the
# sign that node ALIVE has started; 1, pointing at its log, when it does not.
cluster_ready() {
  local alive=$1
  shift
  for _ in $(seq 1 300); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "node $alive did not start; see $work/$alive.log" >&2
  return 1
}

# A node the port mapper knows.
cluster_registered() {
  epmd -names 2>/dev/null | grep -q "^name $1 at"
}

cluster_node() {
  local alive=$1
  shift
  cluster_spawn erl -sname "$alive" -noshell -noinput -start_epmd false "$@" >"$work/$alive.log" 2>&1
  cluster_ready "$alive" "$erl_call" -sname "$alive" -a 'erlang node'
}

cluster_wait() {
  local pid status=0 kept=()
  wait "$1" || status=$?
  for pid in "${cluster_pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  cluster_pids=("${kept[@]}")
  return "$status"
}

cluster_free_port() {
  for _ in $(seq 1 50); do
    free_port=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$free_port") 2>/dev/null || return 0
  done
  echo "no free port found" >&2
  return 1
}

cluster_portless_node() {
  local alive=$1 port=$2
  shift 2
  # Its ERL_EPMD_PORT names a port nothing listens on: it registers with no port mapper.
  cluster_free_port
  ERL_EPMD_PORT=$free_port cluster_spawn erl -sname "$alive" -noshell -noinput -start_epmd false \
    -erl_epmd_port "$port" "$@" >"$work/$alive.log" 2>&1
  cluster_ready "$alive" "$erl_call" -address "$port" -a 'erlang node'
}

cluster_tls() {
  local dir=$work/pki certs
  "$(dirname "${BASH_SOURCE[0]}")/tls_pki.sh" "$dir" "$host"
  certs="{certfile, \"$dir/node.pem\"}, {keyfile, \"$dir/node.key\"}, {cacertfile, \"$dir/ca.pem\"},
           {verify, verify_peer}, {versions, ['tlsv1.3', 'tlsv1.2']}"
  node_optfile=$dir/node.conf
  printf '%%%% TLS distribution of the cluster\n[{server, [%s,\n           {fail_if_no_peer_cert, true}]},\n {client, [%s]}].\n' \
    "$certs" "$certs" > "$node_optfile"
  tools_optfile=$dir/tools.conf
  printf '[{client, [{certfile, "%s"}, {keyfile, "%s"}, {cacertfile, "%s"},\n           {versions, [%s]}]}].\n' \
    "$dir/client.pem" "$dir/client.key" "$dir/ca.pem" "'tlsv1.3', 'tlsv1.2'" > "$tools_optfile"
}

cluster_tls_node() {
  local alive=$1
  shift
  cluster_spawn erl -sname "$alive" -noshell -noinput -start_epmd false -proto_dist inet_tls \
    -ssl_dist_optfile "$node_optfile" "$@" >"$work/$alive.log" 2>&1
  cluster_ready "$alive" cluster_registered "$alive"
}
