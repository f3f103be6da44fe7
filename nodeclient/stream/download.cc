// SPDX-License-Identifier: Apache-2.0
// The download stream: announced binaries from a node sender, acknowledged one by one.
#include "judging.h"
#include "stream.h"

void print_node_closed()
{
    std::fputs("The node closed the connection\n", stderr);
}

int receive_stream(int fd, FILE *out, int flush_flag)
{
    term_buf cont;
    ei_x_encode_version(&cont.x);
    ei_x_encode_atom(&cont.x, "cont");
    char storage[STREAM_BUF_SIZE];  // one message at a time; a larger one fails the receive
    recv_buf in(storage, STREAM_BUF_SIZE);
    erlang_pid sender{};
    bool have_sender = false;
    progress_meter meter(-1, out);
    for (;;) {
        erlang_msg msg;
        if (node_wait_until(fd, &in.x, &msg, 0) != ERL_MSG) {
            std::fputs("Could not read data from the node\n", stderr);
            return 1;
        }
        const char *data;
        int size;
        switch (stream_message(&msg, &in.x, have_sender, &sender, &data, &size)) {
        case STREAM_IGNORE:
            continue;
        case STREAM_CHUNK:
            std::fwrite(data, 1, static_cast<size_t>(size), out);
            meter.add(size);
            // What is acknowledged must be out of our hands: a chunk that cannot be is not.
            if (flush_flag && std::fflush(out) != 0)
                return 1;
            break;
        case STREAM_ANNOUNCED:
            have_sender = true;
            break;
        case STREAM_CLOSED:
            print_node_closed();
            return 1;
        case STREAM_DONE: {
            term_buf done;
            ei_x_encode_version(&done.x);
            ei_x_encode_atom(&done.x, "done");
            node_send(fd, &sender, &done.x);  // the stream is complete whatever this gives
            return 0;
        }
        default:
            return 1;
        }
        if (node_send(fd, &sender, &cont.x) < 0) {
            std::fputs("Could not send ack to the node\n", stderr);
            return 1;
        }
    }
}
