# SPDX-License-Identifier: Apache-2.0
# Part of demo.sh: a lookup table in the cluster's database, administered with mapadm.
# Every mapadm run is the C node c42, so consecutive runs go to different nodes.
printf '# country by number prefix\n1\tNorth America\n44\tUnited Kingdom\n46\tSweden\n4687\tStockholm\n' \
  > "$work/prefixes.txt"
step "Prepare a data file from a text file of Key<TAB>Value lines" \
  mapbuild -t prefix -o "$work/prefixes.dat" cc "$work/prefixes.txt"
step "The data file names the table, its type and its entries" cat "$work/prefixes.dat"
step "Load the table through the first node" mapadm -v -i "$work/prefixes.dat" "$a"
step "Look up a number through the second node: the longest matching prefix" mapadm -l cc 46871234 "$b"
step "List the table through the third node" mapadm -L cc "$c"
printf '33\tFrance\n46\tSverige\n' > "$work/update.txt"
step "Update the table from a text file, through the attached node" mapadm -v -u "$work/update.txt" cc "$d"
step "Look up again through the first node" mapadm -l cc 4611 "$a"
step "A key with no matching prefix (status 1)" mapadm -v -l cc 999 "$b"
step "Debug status of the table" mapadm -v -s cc "$a"
step "Clear the third node's cache of the table" mapadm -v -e cc "$c"
step "Make the table reinitialise itself" mapadm -v -h cc "$d"
step "Help on the table types and the file formats" mapadm -H "$b"
