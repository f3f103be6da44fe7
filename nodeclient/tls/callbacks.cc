// SPDX-License-Identifier: Apache-2.0
// The TLS transport: ei's socket callbacks over OpenSSL, one connection each,
// with the process's context (module.h). A connection keeps its own alerts:
// the SSL object points back at it.
// ei is told the callbacks implement every timeout (EI_SCLBK_FLG_FULL_IMPL): a
// select() on the descriptor cannot see bytes OpenSSL has already decrypted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "module.h"

namespace {

struct ssl_free {
    void operator()(SSL *s) const { SSL_free(s); }
};

struct tls_conn {
    const tls_process *process = nullptr;
    int fd = -1;
    std::unique_ptr<SSL, ssl_free> ssl;
    bool broken = false;  // a write timed out mid-record: the stream is unusable
    bool tls_up = false;  // the TLS handshake is done; the distribution handshake follows
    link_setup *setup = nullptr;  // until the distribution handshake is complete
    // The alerts of the TLS handshake (their description codes; -1: none).
    int alert_received = -1, alert_sent = -1;
};

tls_conn *conn_of(void *ctx)
{
    return static_cast<tls_conn *>(ctx);
}

// A call's limit as a deadline (-1: none, which the link's wait bounds by the tick time).
long long deadline_of(const tls_conn *c, unsigned tmo)
{
    return tmo == EI_SCLBK_INF_TMO ? -1 : c->process->link->clock_ms() + tmo;
}

unsigned left_of(const tls_conn *c, long long deadline)
{
    if (deadline < 0)
        return EI_SCLBK_INF_TMO;
    long long left = deadline - c->process->link->clock_ms();
    return left > 0 ? static_cast<unsigned>(left) : 0;
}

// The name the node's certificate must carry: the optfile's, or the host part of its name.
const char *host_of(const tls_conn *c)
{
    const tls_options &o = c->process->options;
    return o.sni_host.empty() ? c->setup->host : o.sni_host.c_str();
}

void remember_alert(const SSL *ssl, int where, int value)
{
    tls_conn *c = static_cast<tls_conn *>(SSL_get_app_data(ssl));
    if (c != nullptr && (where & SSL_CB_ALERT))
        ((where & SSL_CB_READ) ? c->alert_received : c->alert_sent) = value & 0xff;
}

// Why OpenSSL gave up on a connection being set up, in the operator's terms.
// Once TLS is up, only the node's alert is TLS's business: a close there is
// the distribution handshake's (another cookie, say).
void explain(tls_conn *c, int ssl_error)
{
    std::string errors = openssl_reason();
    if (c->tls_up && c->alert_received < 0)
        return;
    bool verify = c->process->options.verify;
    long result = verify ? SSL_get_verify_result(c->ssl.get()) : X509_V_OK;
    bool sent_certificate = SSL_get_certificate(c->ssl.get()) != nullptr;
    setup_explain(c->setup, tls_failure_reason(result, c->alert_received, c->alert_sent, ssl_error,
                                               sent_certificate, errors, host_of(c))
                                .c_str());
}

// After an OpenSSL call that gave rc: 0 to retry once the descriptor is ready
// for what OpenSSL asked, else the errno to give ei. Bytes OpenSSL has already
// decrypted never wait: SSL_read hands them out before asking to read.
int ssl_wait(tls_conn *c, int rc, long long deadline)
{
    int e = SSL_get_error(c->ssl.get(), rc);
    int err;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        short events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        err = c->process->link->wait(c->setup, c->fd, events, left_of(c, deadline));
    } else {
        // SSL_ERROR_SYSCALL with errno 0: the node closed without close_notify.
        err = e == SSL_ERROR_SYSCALL && errno != 0 ? errno : e == SSL_ERROR_SSL ? EPROTO : ECONNRESET;
        if (c->setup != nullptr && c->setup->step == STEP_HANDSHAKE && !c->setup->timed_out)
            explain(c, e);
        ERR_clear_error();
    }
    setup_failed(c->setup, err);
    return err;
}

int tls_socket(void **ctx, void *setup_ctx)
{
    auto c = std::make_unique<tls_conn>();
    c->process = &tls_this_process();
    c->setup = static_cast<link_setup *>(setup_ctx);
    c->fd = c->process->link->open_socket(reinterpret_cast<const sockaddr *>(&c->setup->target));
    if (c->fd < 0)
        return -c->fd;
    // From the start: Nagle would hold the TLS handshake's second write for the
    // node's delayed acknowledgement.
    int one = 1;
    if (setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        int err = errno;
        close(c->fd);
        return err;
    }
    *ctx = c.release();
    return 0;
}

int tls_close(void *ctx)
{
    std::unique_ptr<tls_conn> c(conn_of(ctx));
    if (c->ssl && !c->broken)
        SSL_shutdown(c->ssl.get());  // close_notify if it fits the socket buffer; no wait
    c->ssl.reset();
    return close(c->fd) < 0 ? errno : 0;
}

int tls_listen(void *, void *, int *, int)
{
    return ENOTSUP;
}

int tls_accept(void **, void *, int *, unsigned)
{
    return ENOTSUP;
}

// The node's certificate is checked against the host part of its name, or the
// name the optfile gives for it: 0 or an errno.
int check_host(SSL *ssl, const char *host)
{
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    unsigned char addr[16];
    if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1 ? 0 : EINVAL;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host) == 1 ? 0 : EINVAL;
}

// The connection's SSL object, pointing back at the connection: 0 or an errno.
int tls_new(tls_conn *c)
{
    const tls_options &o = c->process->options;
    c->ssl.reset(SSL_new(c->process->context.get()));
    if (!c->ssl || !SSL_set_fd(c->ssl.get(), c->fd) || !SSL_set_app_data(c->ssl.get(), c))
        return ENOMEM;
    SSL_set_info_callback(c->ssl.get(), remember_alert);
    const char *host = host_of(c);
    if (o.sni && *host != '\0' && !SSL_set_tlsext_host_name(c->ssl.get(), host))
        return EINVAL;
    return o.verify ? check_host(c->ssl.get(), host) : 0;
}

int tls_handshake(tls_conn *c, long long deadline)
{
    int flags = fcntl(c->fd, F_GETFL);
    if (flags < 0 || fcntl(c->fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    if (int err = tls_new(c))
        return err;
    while (true) {
        int rc = SSL_connect(c->ssl.get());
        if (rc == 1) {
            c->tls_up = true;
            return 0;
        }
        if (int err = ssl_wait(c, rc, deadline)) {
            if (err == ETIMEDOUT) {
                char text[256];
                std::snprintf(text, sizeof text,
                              "the node did not complete the TLS handshake within the set-up time (%u s): it may "
                              "not run TLS distribution, or it is frozen or overloaded",
                              c->process->link->setuptime_ms / 1000);
                setup_explain(c->setup, text);
            }
            return err;
        }
    }
}

// ei passes an IPv4 address; the node may be on IPv6: the set-up's own target
// counts. The TLS handshake is part of the connect, within the set-up time.
int tls_connect(void *ctx, void *, int, unsigned tmo)
{
    tls_conn *c = conn_of(ctx);
    long long deadline = deadline_of(c, tmo);
    link_setup *s = c->setup;
    setup_step_reached(s, STEP_TCP);
    const tls_link *lk = c->process->link;
    if (int err = lk->connect(s, c->fd, reinterpret_cast<const sockaddr *>(&s->target), s->target_len, tmo))
        return err;
    setup_step_reached(s, STEP_HANDSHAKE);
    return tls_handshake(c, deadline);
}

// ei asks for an int's worth at most; a count outside 0..INT_MAX is no length
// ei computed, and never a read into its buffer.
int tls_read(void *ctx, char *buf, ssize_t *len, unsigned tmo)
{
    tls_conn *c = conn_of(ctx);
    if (*len < 0 || *len > INT_MAX)
        return EINVAL;
    if (c->broken)
        return EIO;
    long long deadline = deadline_of(c, tmo);
    while (true) {
        size_t n = 0;
        int rc = SSL_read_ex(c->ssl.get(), buf, static_cast<size_t>(*len), &n);
        if (rc == 1) {
            *len = static_cast<ssize_t>(n);
            setup_received(c->setup, buf, static_cast<long>(n));
            return 0;
        }
        if (SSL_get_error(c->ssl.get(), rc) == SSL_ERROR_ZERO_RETURN) {
            *len = 0;  // close_notify: the end of the stream
            return 0;
        }
        int err = ssl_wait(c, rc, deadline);
        if (err != 0)
            return err;
    }
}

int tls_write(void *ctx, const char *buf, ssize_t *len, unsigned tmo)
{
    tls_conn *c = conn_of(ctx);
    if (*len < 0)
        return EINVAL;
    if (c->broken)
        return EIO;
    long long deadline = deadline_of(c, tmo);
    while (true) {
        size_t n = 0;
        int rc = SSL_write_ex(c->ssl.get(), buf, static_cast<size_t>(*len), &n);
        if (rc == 1) {
            *len = static_cast<ssize_t>(n);
            return 0;
        }
        int err = ssl_wait(c, rc, deadline);
        if (err != 0) {
            c->broken = true;  // OpenSSL must be given the same write again, which no caller does
            return err;
        }
    }
}

// ei hands a message as header and payload: the pieces are joined into full
// records (the rest goes in the next call), a large first piece goes as it is.
int tls_writev(void *ctx, const void *iov, int iovcnt, ssize_t *len, unsigned tmo)
{
    enum { JOIN_MAX = 16384 };
    const iovec *v = static_cast<const iovec *>(iov);
    int i = 0;
    while (i < iovcnt && v[i].iov_len == 0)
        i++;
    if (i == iovcnt) {
        *len = 0;
        return 0;
    }
    if (v[i].iov_len >= JOIN_MAX) {
        *len = static_cast<ssize_t>(v[i].iov_len);
        return tls_write(ctx, static_cast<const char *>(v[i].iov_base), len, tmo);
    }
    char joined[JOIN_MAX];
    size_t size = 0;
    for (; i < iovcnt && size < JOIN_MAX; i++) {
        size_t n = std::min(v[i].iov_len, static_cast<size_t>(JOIN_MAX) - size);
        std::memcpy(joined + size, v[i].iov_base, n);
        size += n;
    }
    *len = static_cast<ssize_t>(size);
    return tls_write(ctx, joined, len, tmo);
}

// The node's TLS socket frames the distribution handshake with 4 bytes.
int tls_header_size(void *, int *size)
{
    *size = 4;
    return 0;
}

int tls_handshake_complete(void *ctx)
{
    tls_conn *c = conn_of(ctx);
    c->setup = nullptr;  // the connection is up
    return c->process->link->tune(c->fd);
}

int tls_get_fd(void *ctx, int *fd)
{
    *fd = conn_of(ctx)->fd;
    return *fd < 0 ? EBADF : 0;
}

ei_socket_callbacks tls_cbs = {
    EI_SCLBK_FLG_FULL_IMPL, tls_socket, tls_close, tls_listen, tls_accept, tls_connect, tls_writev,
    tls_write, tls_read, tls_header_size, tls_handshake_complete, tls_handshake_complete, tls_get_fd,
};

}  // namespace

ei_socket_callbacks *tls_callbacks()
{
    return &tls_cbs;
}
