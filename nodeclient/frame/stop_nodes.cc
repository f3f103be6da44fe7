// SPDX-License-Identifier: Apache-2.0
// Stopping the nodes that a tool brought into the cluster.
#include <memory>

#include "frame.h"

void stop_nodes(int verbose_flag, char *const node_names[], int count, void (*stopping)(int index))
{
    term_buf args;
    ei_x_encode_empty_list(&args.x);
    auto storage = std::make_unique<char[]>(RECV_BUF_SIZE);
    for (int i = 0; i < count; i++) {
        const char *name = node_names[i];
        if (stopping != nullptr)
            stopping(i);
        verbose(verbose_flag, "Connecting to node %s\n", name);
        link_failure why;
        int fd = node_connect(name, &why);
        if (fd < 0) {
            std::fprintf(stderr, "Node %s is unreachable (%d)\n", name, fd);
            explain(verbose_flag, why);
            continue;
        }
        verbose(verbose_flag, "Stopping node %s\n", name);
        rpc_send(fd, "oam", "stop_node", &args.x);
        // A stopping node may close the connection instead of replying: the same to us.
        recv_buf buf(storage.get(), RECV_BUF_SIZE);
        erlang_msg msg;
        node_wait_message(fd, &buf.x, &msg, 0);
        verbose(verbose_flag, "Node %s stopped\n", name);
        node_close(fd);
    }
}
