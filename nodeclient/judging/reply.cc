// SPDX-License-Identifier: Apache-2.0
// Judging the reply of a remote call.
#include "judging.h"

// Judges remote-call replies: both functions find the second element of the {rex, Reply} message;
// rpc_reply copies exactly that term's bytes into reply, while judge_reply reads it as atom or
// iolist text and compares it with expected, printing an unexpected type or text after prefix.
int rpc_reply(const erlang_msg *msg, const ei_x_buff *buf, term_buf *reply)
{
    int index;
    if (message_term(msg, buf, &index) < 0 || tuple_element(buf->buff, &index, 2) < 0)
        return -1;
    int end = term_end(buf->buff, index, buf->index);
    if (end < 0)
        return -1;
    reply->x.index = 0;
    return ei_x_append_buf(&reply->x, buf->buff + index, end - index) < 0 ? -1 : 0;
}

int judge_reply(const char *prefix, const erlang_msg *msg, const ei_x_buff *buf, const char *expected)
{
    int index;
    if (message_term(msg, buf, &index) < 0 || tuple_element(buf->buff, &index, 2) < 0)
        return REPLY_BAD_TYPE;  // not a reply at all: nothing to print
    std::string text;
    // An atom's name is taken as the text; the empty branch keeps atoms out of the list and error
    // branches.
    if (atom_text(buf->buff, index, &text) == 0) {
    } else if (is_list(buf->buff, index)) {
        if (iolist_to_string(buf->buff, &index, &text) < 0)
            return REPLY_NOT_TEXT;
    } else {
        std::fputs(prefix, stderr);
        print_term(stderr, buf->buff, index);
        std::fputs("\n", stderr);
        return REPLY_BAD_TYPE;
    }
    if (text != expected) {
        std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
        return REPLY_MISMATCH;
    }
    return REPLY_OK;
}
