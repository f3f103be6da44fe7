// SPDX-License-Identifier: Apache-2.0
// Messages, remote calls through rex, and judging a reply against a text.
#include <cerrno>
#include <memory>

#include "judging.h"
#include "link.h"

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
    // clock_ms() drops the part of a millisecond already gone: one more keeps the full wait.
    return node_wait_until(fd, buf, msg, timeout_ms != 0 ? clock_ms() + timeout_ms + 1 : 0);
}

int node_send(int fd, erlang_pid *to, const ei_x_buff *term)
{
    return ei_send(fd, to, term->buff, term->index);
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
