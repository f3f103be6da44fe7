// Messages, remote calls through rex, and judging a reply against a text.
#include <cerrno>
#include <memory>

#include "judging.h"

static bool carries_term(const erlang_msg *msg)
{
    switch (msg->msgtype) {
    case ERL_SEND:
    case ERL_REG_SEND:
    case ERL_EXIT:
    case ERL_EXIT2:
        return true;
    default:
        return false;
    }
}

int node_wait_until(int fd, ei_x_buff *buf, erlang_msg *msg, long long deadline)
{
    for (;;) {
        unsigned tmo = 0;  // no limit for ei: the transport bounds it by the tick time
        if (deadline != 0) {
            long long left = deadline - clock_ms();
            if (left <= 0)
                return ERL_TIMEOUT;
            tmo = static_cast<unsigned>(left);
        }
        buf->index = 0;
        int rc = ei_receive_msg_tmo(fd, msg, buf, tmo);
        if (rc == ERL_TICK)
            continue;  // answered by ei; a deadline still runs from the start of the wait
        if (rc == ERL_ERROR && erl_errno == ETIMEDOUT)
            return deadline != 0 ? ERL_TIMEOUT : ERL_ERROR;  // without deadline: the node is gone
        int index;
        if (rc == ERL_MSG && carries_term(msg) && message_term(msg, buf, &index) < 0)
            return ERL_ERROR;  // ei does not look inside: a term that does not decode is ours to refuse
        return rc;
    }
}

int node_wait_message(int fd, ei_x_buff *buf, erlang_msg *msg, unsigned timeout_ms)
{
    return node_wait_until(fd, buf, msg, timeout_ms != 0 ? clock_ms() + timeout_ms : 0);
}

int message_term(const erlang_msg *msg, const ei_x_buff *buf, int *index)
{
    if (!carries_term(msg))
        return -1;
    *index = 0;
    int version;
    // An exit reason arrives without the version byte that a sent term carries.
    if (buf->index > 0 && static_cast<unsigned char>(buf->buff[0]) == VERSION_MAGIC)
        ei_decode_version(buf->buff, index, &version);
    // ei's decoders trust the lengths inside a term: they must hold before any of them runs.
    return term_end(buf->buff, *index, buf->index) == buf->index ? 0 : -1;
}

int node_send(int fd, erlang_pid *to, const ei_x_buff *term)
{
    return ei_send(fd, to, term->buff, term->index);
}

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

int rpc(int fd, const char *module, const char *function, const ei_x_buff *args, term_buf *reply)
{
    if (rpc_send(fd, module, function, args) < 0)
        return -1;
    auto storage = std::make_unique<char[]>(RECV_BUF_SIZE);
    recv_buf buf(storage.get(), RECV_BUF_SIZE);
    erlang_msg msg;
    if (node_wait_message(fd, &buf.x, &msg, 0) != ERL_MSG)
        return -1;
    return rpc_reply(&msg, &buf.x, reply);
}

int judge_reply(const char *prefix, const erlang_msg *msg, const ei_x_buff *buf, const char *expected)
{
    int index;
    if (message_term(msg, buf, &index) < 0 || tuple_element(buf->buff, &index, 2) < 0)
        return REPLY_BAD_TYPE;  // not a reply at all: nothing to print
    std::string text;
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

int call_expect(int fd, const char *module, const char *function, const ei_x_buff *args,
                const char *expected, const char *prefix)
{
    rpc_send(fd, module, function, args);  // a failed send shows up in the wait
    auto storage = std::make_unique<char[]>(RECV_BUF_SIZE);
    recv_buf buf(storage.get(), RECV_BUF_SIZE);
    erlang_msg msg;
    int rc = node_wait_message(fd, &buf.x, &msg, CALL_EXPECT_TIMEOUT);
    if (rc == ERL_ERROR)
        return REPLY_RECV_ERROR;
    if (rc == ERL_TIMEOUT)
        return REPLY_TIMEOUT;
    if (rc != ERL_MSG)
        return REPLY_OTHER;
    return judge_reply(prefix, &msg, &buf.x, expected);
}
