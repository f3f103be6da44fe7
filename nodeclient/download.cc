// The download stream: announced binaries from a node sender, acknowledged one by one.
#include "nodeclient.h"

namespace {

// A 2-element or longer tuple whose second element is a pid: the sender it names.
int announced_sender(const char *buf, int index, erlang_pid *sender)
{
    if (tuple_element(buf, &index, 2) < 0)
        return -1;
    return ei_decode_pid(buf, &index, sender);
}

}  // namespace

int receive_stream(int fd, FILE *out, int flush_flag)
{
    term_buf cont;
    ei_x_encode_version(&cont.x);
    ei_x_encode_atom(&cont.x, "cont");
    char storage[STREAM_BUF_SIZE];  // one message at a time; a larger one fails the receive
    recv_buf in(storage, STREAM_BUF_SIZE);
    erlang_pid sender{};
    bool have_sender = false;
    for (;;) {
        erlang_msg msg;
        int rc = node_receive(fd, &in.x, &msg, 0);
        if (rc == ERL_TICK)
            continue;
        if (rc != ERL_MSG) {
            std::fputs("Could not read data from the node\n", stderr);
            return 1;
        }
        if (msg.msgtype == ERL_EXIT) {
            std::fputs("The node closed the connection\n", stderr);
            return 1;
        }
        int index;
        if (msg.msgtype != ERL_SEND || message_term(&msg, &in.x, &index) < 0)
            continue;
        const char *buf = in.x.buff;
        int type, size;
        if (ei_get_type(buf, &index, &type, &size) < 0)
            return 1;
        if (type == ERL_BINARY_EXT && have_sender) {
            const int data = index + 5;  // after the tag and the 4-byte length
            if (size < 0 || size > STREAM_BUF_SIZE - data)
                return 1;
            std::fwrite(buf + data, 1, static_cast<size_t>(size), out);
            // What is acknowledged must be out of our hands: a chunk that cannot be is not.
            if (flush_flag && std::fflush(out) != 0)
                return 1;
            if (node_send(fd, &sender, &cont.x) < 0) {
                std::fputs("Could not send ack to the node\n", stderr);
                return 1;
            }
            continue;
        }
        std::string atom;
        if (atom_text(buf, index, &atom) == 0 && atom == "done") {
            if (!have_sender)
                return 1;  // nobody to echo to: not a completed stream
            term_buf done;
            ei_x_encode_version(&done.x);
            ei_x_encode_atom(&done.x, "done");
            node_send(fd, &sender, &done.x);  // the stream is complete whatever this gives
            return 0;
        }
        if (atom == "exit") {
            std::fputs("The connection crashed\n", stderr);
            return 1;
        }
        if (announced_sender(buf, index, &sender) < 0)
            return 1;
        have_sender = true;
        if (node_send(fd, &sender, &cont.x) < 0) {
            std::fputs("Could not send ack to the node\n", stderr);
            return 1;
        }
    }
}
