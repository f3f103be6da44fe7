// SPDX-License-Identifier: Apache-2.0
// Judging what an upload's receiver answers.
#include "judging.h"

namespace {

bool is_atom_named(const char *buf, int index, const char *name)
{
    std::string text;
    return atom_text(buf, index, &text) == 0 && text == name;
}

// Both forms of exit signal end the receiver's part: neither is an acknowledgement.
bool is_exit(const erlang_msg *msg)
{
    return msg->msgtype == ERL_EXIT || msg->msgtype == ERL_EXIT2;
}

}  // namespace

int upload_reply(const erlang_msg *msg, const ei_x_buff *in, erlang_pid *receiver, bool *receiver_is_pid,
                 term_buf *result)
{
    int index;
    if (msg->msgtype != ERL_SEND || message_term(msg, in, &index) < 0 ||
        tuple_element(in->buff, &index, 2) < 0)
        return -1;
    int arity;
    if (ei_decode_tuple_header(in->buff, &index, &arity) < 0 || arity < 2)
        return -1;
    int result_start = index;
    index = term_end(in->buff, index, in->index);
    if (index < 0)
        return -1;
    result->x.index = 0;
    if (ei_x_append_buf(&result->x, in->buff + result_start, index - result_start) < 0)
        return -1;
    // A Receiver that is not a pid fails at the first send, after the first read.
    *receiver_is_pid = ei_decode_pid(in->buff, &index, receiver) == 0;
    return 0;
}

int upload_ack(const erlang_msg *msg, const ei_x_buff *in, bool after_eof)
{
    int index;
    if (is_exit(msg)) {
        // Only the receiver's normal exit after eof completes the upload.
        bool normal = message_term(msg, in, &index) == 0 && is_atom_named(in->buff, index, "normal");
        return after_eof && normal ? 1 : -1;
    }
    // Any atom acknowledges, whatever its value and encoding (ei reports every atom as ATOM_EXT).
    if (message_term(msg, in, &index) < 0 || term_type(in->buff, index) != ERL_ATOM_EXT)
        return -1;
    return 0;
}
