# SPDX-License-Identifier: Apache-2.0
# Part of demo.sh: initialise a cluster of three nodes, then attach a fourth.
step "Initialise the configuration database on three nodes" nodejoin -v -k -i "$a" "$b" "$c"
step "The database nodes, as the first node sees them" on "$a" mnesia system_info '[running_db_nodes]'
step "Attach a fourth node to the running cluster" nodejoin -v -k "$a" "$d"
step "The database nodes now" on "$a" mnesia system_info '[running_db_nodes]'
