// The download stream: announced binaries from a node sender, acknowledged one by one.
#include "judging.h"

namespace {

// A 2-element or longer tuple whose second element is a pid: the sender it names.
int announced_sender(const char *buf, int index, erlang_pid *sender)
{
    if (tuple_element(buf, &index, 2) < 0)
        return -1;
    return ei_decode_pid(buf, &index, sender);
}

// {rex, Text}: the call that was to start the stream gave its reason instead.
void print_refusal(const char *buf, int index)
{
    std::string head, text;
    int second = index;
    if (tuple_element(buf, &index, 1) == 0 && atom_text(buf, index, &head) == 0 && head == "rex" &&
        tuple_element(buf, &second, 2) == 0 && is_list(buf, second) &&
        iolist_to_string(buf, &second, &text) == 0 && !text.empty())
        std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

void print_node_closed()
{
    std::fputs("The node closed the connection\n", stderr);
}

int stream_message(const erlang_msg *msg, const ei_x_buff *in, bool have_sender, erlang_pid *sender,
                   const char **data, int *size)
{
    if (msg->msgtype == ERL_EXIT) {
        print_node_closed();
        return STREAM_FAILED;
    }
    int index;
    if (msg->msgtype != ERL_SEND || message_term(msg, in, &index) < 0)
        return STREAM_IGNORE;
    const char *buf = in->buff;
    int type;
    if (ei_get_type(buf, &index, &type, size) < 0)
        return STREAM_FAILED;
    if (type == ERL_BINARY_EXT && have_sender) {
        *data = buf + index + 5;  // after the tag and the 4-byte length
        return STREAM_CHUNK;
    }
    std::string atom;
    if (atom_text(buf, index, &atom) == 0 && atom == "done")
        return have_sender ? STREAM_DONE : STREAM_FAILED;  // nobody to echo to: not a completed stream
    if (atom == "exit") {
        std::fputs("The connection crashed\n", stderr);
        return STREAM_FAILED;
    }
    if (announced_sender(buf, index, sender) == 0)
        return STREAM_ANNOUNCED;
    print_refusal(buf, index);
    return STREAM_FAILED;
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
