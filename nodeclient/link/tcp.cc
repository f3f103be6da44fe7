// SPDX-License-Identifier: Apache-2.0
// ei's TCP transport with the library's bounds: every wait is cut at the tick
// time (a peer that lets nothing through for that long is gone) or at the
// set-up deadline, and a write to a node that has gone fails with EPIPE instead
// of killing the tool with SIGPIPE (standard output keeps the default action,
// so `| head` still ends the tool).
#include <poll.h>
#include <unistd.h>

#include <memory>

#include "transport.h"

namespace {

// A connection's context: its socket, and its set-up until the handshake is complete.
struct tcp_conn {
    int fd = -1;
    link_setup *setup = nullptr;
};

tcp_conn *conn_of(void *ctx)
{
    return static_cast<tcp_conn *>(ctx);
}

int tcp_socket(void **ctx, void *setup_ctx)
{
    auto c = std::make_unique<tcp_conn>();
    c->setup = static_cast<link_setup *>(setup_ctx);
    c->fd = tcp_open_socket(reinterpret_cast<const sockaddr *>(&c->setup->target));
    if (c->fd < 0)
        return -c->fd;
    *ctx = c.release();
    return 0;
}

int tcp_close(void *ctx)
{
    std::unique_ptr<tcp_conn> c(conn_of(ctx));
    return close(c->fd) < 0 ? errno : 0;
}

// A tool never listens or accepts.
int tcp_listen(void *, void *, int *, int)
{
    return ENOTSUP;
}

int tcp_accept(void **, void *, int *, unsigned)
{
    return ENOTSUP;
}

// ei passes an IPv4 address; the node may be on IPv6: the set-up's own target counts.
int tcp_connect(void *ctx, void *, int, unsigned tmo)
{
    tcp_conn *c = conn_of(ctx);
    link_setup *s = c->setup;
    setup_step_reached(s, STEP_TCP);
    int err = tcp_connect_bounded(s, c->fd, reinterpret_cast<const sockaddr *>(&s->target), s->target_len, tmo);
    if (err == 0)
        setup_step_reached(s, STEP_HANDSHAKE);
    return err;
}

int tcp_writev(void *ctx, const void *iov, int iovcnt, ssize_t *len, unsigned tmo)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(static_cast<const iovec *>(iov));
    m.msg_iovlen = static_cast<size_t>(iovcnt);
    tcp_conn *c = conn_of(ctx);
    int fd = c->fd;
    return bounded_io(c->setup, fd, POLLOUT, tmo, len,
                      [&](int flags) { return sendmsg(fd, &m, flags | MSG_NOSIGNAL); });
}

int tcp_write(void *ctx, const char *buf, ssize_t *len, unsigned tmo)
{
    tcp_conn *c = conn_of(ctx);
    return tcp_write_bounded(c->setup, c->fd, buf, len, tmo);
}

int tcp_read(void *ctx, char *buf, ssize_t *len, unsigned tmo)
{
    tcp_conn *c = conn_of(ctx);
    link_setup *s = c->setup;
    bool first = s != nullptr && s->step == STEP_HANDSHAKE && s->handshake_bytes == 0;
    int err = tcp_read_bounded(s, c->fd, buf, len, tmo);
    // A TLS record (alert or handshake, version 3.x) where the handshake's length should be.
    if (err == 0 && first && *len >= 2 && (buf[0] == 0x15 || buf[0] == 0x16) && buf[1] == 0x03)
        setup_explain(s, "the node answered in TLS: it runs TLS distribution (set NODETOOLS_SSL_DIST_OPTFILE "
                         "to the cluster's optfile)");
    return err;
}

int tcp_handshake_header_size(void *, int *size)
{
    *size = 2;
    return 0;
}

// The connection is up: from now on it runs without its set-up.
int tcp_handshake_complete(void *ctx)
{
    tcp_conn *c = conn_of(ctx);
    c->setup = nullptr;
    return tcp_tune(c->fd);
}

int tcp_get_fd(void *ctx, int *fd)
{
    *fd = conn_of(ctx)->fd;
    return *fd < 0 ? EBADF : 0;
}

}  // namespace

ei_socket_callbacks bounded_tcp = {
    EI_SCLBK_FLG_FULL_IMPL, tcp_socket, tcp_close, tcp_listen, tcp_accept, tcp_connect, tcp_writev,
    tcp_write, tcp_read, tcp_handshake_header_size, tcp_handshake_complete, tcp_handshake_complete,
    tcp_get_fd,
};
