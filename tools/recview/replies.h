// SPDX-License-Identifier: Apache-2.0
// recview's judging of the node's replies to oam:list_logs and oam:mk_log_search.
#pragma once

#include "frame.h"

// True for {badrpc, Reason}: the call did not run on the node.
bool is_badrpc(const term_buf &reply);
// The reply of oam:list_logs() on standard output: its text, or the term; the
// empty list only says, when verbose, that node has no logs.
void print_log_list(const term_buf &reply, const char *node, int verbose_flag);
// The Spec of an {ok, Spec, ...} reply of oam:mk_log_search appended to spec: 0.
// Any other reply is printed on standard error with why log_type cannot be
// retrieved: 1, the status the run ends with.
int take_search_spec(const term_buf &reply, const char *log_type, term_buf *spec);
