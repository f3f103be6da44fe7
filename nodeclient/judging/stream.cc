// SPDX-License-Identifier: Apache-2.0
// Judging the messages of a download.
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

int stream_message(const erlang_msg *msg, const ei_x_buff *in, bool have_sender, erlang_pid *sender,
                   const char **data, int *size)
{
    if (msg->msgtype == ERL_EXIT)
        return STREAM_CLOSED;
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
