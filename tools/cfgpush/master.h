// SPDX-License-Identifier: Apache-2.0
// cfgpush's judging of the node's answer to which node is the cluster's master.
#pragma once

#include <string>

#include "wire.h"

// The reply of oam:get_load_node() on node: 0 when node is the master, 1 when
// another node is (its name in master), -1 when no master can be had.
int master_node(const term_buf &reply, const char *node, std::string *master);
