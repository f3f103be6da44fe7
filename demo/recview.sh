# SPDX-License-Identifier: Apache-2.0
# Part of demo.sh: the nodes' logs, listed, searched, merged and followed with recview.
# Entries of 1 April 2000 on alpha and beta, so that the time bounds below are fixed.
entry() {  # NODE LOG TIME FIELDS TEXT
  on "$1" refnode_log append "[$2, {{2000,4,1},$3}, $4, \"$5\"]" >/dev/null
}
entry "$a" traffic '{13,50,0}' '[{session_id,"m-12"},{caller,"alice"},{callee,"bob"}]' "call set up"
entry "$b" traffic '{13,51,0}' '[{session_id,"m-20"},{caller,"carol"},{callee,"dave"}]' "call set up"
entry "$a" traffic '{13,52,0}' '[{session_id,"m-13"},{caller,"erin"},{callee,"bob"}]' "call set up"
entry "$b" traffic '{13,54,0}' '[{session_id,"m-20"}]' "call down: normal clearing"
entry "$a" traffic '{13,55,0}' '[{session_id,"m-12"}]' "call down: normal clearing"
entry "$a" event '{13,49,0}' '[{severity,"info"},{source,"oam"}]' "node started"

step "The logs alpha keeps and their filters" recview -l "$a"
step "Alpha's traffic log" recview -t traffic "$a"
step "Session m-12 from 13:53 on, in detail" recview -d -i session_id=m-12 -b 2000-04-01,13:53 -t traffic "$a"
step "Call set-ups of the whole cluster, merged in time order" recview -r 'set up$' -t traffic/merge "$a"
step "A search the node rejects (there is no month 13)" recview -b 2000-13-01 -t traffic "$a"

# Follow mode runs until interrupted: entries appear as they are appended.
follow_events() {
  recview -f -t event "$a" > "$work/follow.out" &
  local pid=$!
  cluster_pids+=("$pid")
  for n in 1 2 3; do
    sleep 1
    on "$a" refnode_log append "[event, [{severity,warning},{source,disk}], \"disk $((70 + 5 * n))% full\"]" >/dev/null
  done
  sleep 1
  kill "$pid"
  cluster_wait "$pid" 2>/dev/null || true
  cat "$work/follow.out"
}
step "Follow alpha's event log for four seconds while entries are appended" follow_events
