// SPDX-License-Identifier: Apache-2.0
// cfgpush's judging of the node's answer to which node is the cluster's master.
#include "master.h"

int master_node(const term_buf &reply, const char *node, std::string *master)
{
    if (atom_text(reply.x.buff, 0, master) < 0)
        return -1;
    if (*master == node)
        return 0;
    return *master == "undefined" ? -1 : 1;
}
