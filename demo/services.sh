# SPDX-License-Identifier: Apache-2.0
# Part of demo.sh: the reference node's services run under a supervisor, and
# every node writes what it is asked to the journal.
kill_hook() {  # NODE: kills the node's hook server outright, as a crash would
  "$erl_call" -sname "${1%@*}" -e <<<'exit(whereis(hook), kill).' >/dev/null
}
step "Kill beta's hook server, the server that answers lookups" kill_hook "$b"
step "A lookup through beta right after: the supervisor has started hook again" mapadm -l cc 46871234 "$b"
step "What beta's journal says about it" grep "beta@$host hook" "$journal"
