# SPDX-License-Identifier: Apache-2.0
# Part of demo.sh: load configuration files into the cluster through a node that
# is not the master; the cluster keeps them in its database.
printf 'registry.domain = example.net\nregistry.replicas = 3\n' > "$work/registry.conf"
printf 'dividazer.rate = 10\n' > "$work/dividazer.conf"
: > "$work/empty.conf"
step "The master, as named by a node that is not the master" on "$c" oam get_load_node '[]'
step "Load both files through $c: the tool moves to the master" \
  cfgpush -v -r "$work/registry.conf" -a "$work/dividazer.conf" "$c"
step "What is loaded, as another node sees it" \
  on "$d" refnode_config loaded '[]'
step "An empty file is refused by the cluster (status 1)" cfgpush -r "$work/empty.conf" "$b"
step "A local file that does not exist (status 255)" cfgpush -a "$work/missing.conf" "$b"
