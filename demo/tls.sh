# SPDX-License-Identifier: Apache-2.0
# Part of demo.sh: a node on TLS distribution (mutual certificate checks), which
# the tools reach only with the cluster's optfile.
cluster_tls
mapfile -t args < <(refnode_args epsilon)
cluster_tls_node epsilon "${args[@]}"
e=epsilon@$host
echo
echo "### The cluster's TLS distribution file (the nodes run with -proto_dist inet_tls -ssl_dist_optfile)"
sed "s|$work|\$work|g" "$node_optfile"
step "Without the optfile the tool speaks plain TCP, which the TLS node refuses" recview -v -l "$e"
export NODETOOLS_SSL_DIST_OPTFILE=$node_optfile
step "With NODETOOLS_SSL_DIST_OPTFILE naming the cluster's file" recview -l "$e"
step "Every tool goes the same way: initialise a database on the TLS node" nodejoin -v -k -i "$e"
printf '[{client, [{verify_fun, {my_checks, verify, []}}]}].\n' > "$work/weak.conf"
export NODETOOLS_SSL_DIST_OPTFILE=$work/weak.conf
step "A file with an option the tools cannot honour is refused, never skipped" recview -l "$e"
unset NODETOOLS_SSL_DIST_OPTFILE
export NODETOOLS_SSL_DIST_OPT="client_certfile $work/pki/client.pem client_keyfile $work/pki/client.key client_cacertfile $work/pki/ca.pem client_verify verify_peer"
step "A cluster set up with erl -ssl_dist_opt: the same words in NODETOOLS_SSL_DIST_OPT" recview -l "$e"
unset NODETOOLS_SSL_DIST_OPT
