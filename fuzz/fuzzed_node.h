// SPDX-License-Identifier: Apache-2.0
// A node and a port mapper played from the fuzzer's bytes, for the node target
// only: the tests run against real nodes. The library keeps its own TCP
// transport (bounded_tcp) on loopback sockets; the harness's callbacks wrap it
// and, before each read the library makes, put the script's next answer on the
// other end of the socket, so the library reads it at once and nothing waits.
//
// The script is a run of records, each a tag, a 2-byte big-endian length and
// that many bytes, taken in order by whichever connection reads next:
//   'a'  the right answer: the port mapper's reply, the handshake's status,
//        challenge and acknowledgement (its digest computed from the cookie and
//        the challenge the library sent), a tick once the connection is up
//   'r'  the bytes as they are          'm'  a message: length, 'p', the bytes
//   'M'  a large message: a 3-byte size, then the control term; a binary of
//        that size follows it           't'  the wait runs out
//   'c'  the node closes                'R'  the node resets the connection
//   'x'  a connection refused (taken when the library connects)
// An exhausted script closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport.h"

namespace fuzzed_node {

enum { WRITE_MAX = 65536, LARGE_MAX = 300000 };

struct record {
    char tag;
    std::string bytes;
};

// One connection from the library: its own transport's context and the node's end.
struct conn {
    void *inner = nullptr;
    int node_fd = -1;
    link_setup *setup = nullptr;
    int stage = 0;          // handshake answers given; 3 and more: up
    bool closing = false;   // the script ended for this connection
    std::string stream;     // answer bytes not yet framed
    std::string pending;    // answer bytes not yet on the socket
    std::string written;    // what the library sent during the handshake
};

struct state {
    int listener = -1;
    uint16_t port = 0;
    std::string cookie;
    std::vector<record> script;
    size_t next = 0;
    std::vector<conn *> conns;     // open connections
    std::vector<int> mapper_fds;   // the port mapper's ends, closed after the run
};

inline state &the()
{
    static state s;
    return s;
}

inline void put16(std::string *out, unsigned v)
{
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v));
}

inline void put32(std::string *out, unsigned long v)
{
    put16(out, static_cast<unsigned>(v >> 16 & 0xffff));
    put16(out, static_cast<unsigned>(v & 0xffff));
}

// The script from the fuzzer's bytes.
inline void load(const uint8_t *data, size_t size)
{
    state &st = the();
    st.script.clear();
    st.next = 0;
    while (size >= 3) {
        size_t n = std::min(size - 3, static_cast<size_t>(data[1] << 8 | data[2]));
        st.script.push_back({static_cast<char>(data[0]), std::string(reinterpret_cast<const char *>(data) + 3, n)});
        data += 3 + n;
        size -= 3 + n;
    }
}

inline const record *peek()
{
    state &st = the();
    return st.next < st.script.size() ? &st.script[st.next] : nullptr;
}

inline const record *take()
{
    const record *r = peek();
    if (r != nullptr)
        the().next++;
    return r;
}

// The digest the node proves the cookie with: MD5 of the cookie and the challenge in decimal.
inline std::string digest(unsigned challenge)
{
    std::string text = the().cookie + std::to_string(challenge);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(md), len);
}

// The challenge in the library's challenge reply ('r'), 0 before it came.
inline unsigned our_challenge(const std::string &w)
{
    for (size_t at = 0; at + 2 <= w.size();) {
        size_t len = static_cast<unsigned char>(w[at]) << 8 | static_cast<unsigned char>(w[at + 1]);
        if (len >= 5 && at + 2 + len <= w.size() && w[at + 2] == 'r') {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(w.data()) + at + 3;
            return static_cast<unsigned>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        }
        at += 2 + len;
    }
    return 0;
}

// The distribution flags the tools offered in their name packet (the first
// handshake packet they wrote, 'N'), high and low 32 bits; 0 when not there.
inline void our_flags(const std::string &w, unsigned long *high, unsigned long *low)
{
    auto be32 = [&w](size_t at) {
        unsigned long v = 0;
        for (size_t i = at; i < at + 4; i++)
            v = v << 8 | static_cast<unsigned char>(w[i]);
        return v;
    };
    bool offered = w.size() >= 2 + 9 && w[2] == 'N';
    *high = offered ? be32(3) : 0;
    *low = offered ? be32(7) : 0;
}

// The handshake's next right answer, or a tick once the connection is up.
inline std::string right_answer(const conn *c, int stage)
{
    std::string out, body;
    switch (stage) {
    case 0:
        body = "sok";
        break;
    case 1: {
        body = "N";
        // The flags a node of today sends: all the tools offered (a newer ei
        // demands some back) and those every node has.
        unsigned long high, low;
        our_flags(c->written, &high, &low);
        put32(&body, high);
        put32(&body, low | 0x0707df9dUL);
        put32(&body, 0x12345678UL);  // the node's challenge
        put32(&body, 1);             // its creation
        std::string name = "alpha@127.0.0.1";
        put16(&body, static_cast<unsigned>(name.size()));
        body += name;
        break;
    }
    case 2:
        body = "a" + digest(our_challenge(c->written));
        break;
    default:
        return std::string(4, '\0');
    }
    put16(&out, static_cast<unsigned>(body.size()));
    return out + body;
}

inline std::string message(const std::string &payload)
{
    std::string out;
    put32(&out, payload.size() + 1);
    return out + "p" + payload;
}

// 'M': a 3-byte size, then the control term; the binary of that size follows.
inline std::string large_message(const std::string &bytes)
{
    if (bytes.size() < 3)
        return message(bytes);
    size_t size = static_cast<unsigned char>(bytes[0]) << 16 | static_cast<unsigned char>(bytes[1]) << 8 |
                  static_cast<unsigned char>(bytes[2]);
    size = std::min<size_t>(size, LARGE_MAX);
    std::string payload = bytes.substr(3);
    payload += static_cast<char>(131);
    payload += static_cast<char>(ERL_BINARY_EXT);
    put32(&payload, size);
    payload.append(size, 'x');
    return message(payload);
}

inline void reset(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Reads what the library sent, keeping it while the handshake runs.
inline void drain(conn *c)
{
    char buf[65536];
    for (ssize_t n; c->node_fd >= 0 && (n = recv(c->node_fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        if (c->stage < 3 && c->written.size() < 4096)
            c->written.append(buf, static_cast<size_t>(n));
}

// Moves pending answer bytes onto the socket, as far as it takes them.
inline void flush(conn *c)
{
    while (!c->pending.empty()) {
        ssize_t n = send(c->node_fd, c->pending.data(), c->pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            return;
        c->pending.erase(0, static_cast<size_t>(n));
    }
}

inline int client_fd(conn *c)
{
    int fd = -1;
    bounded_tcp.get_fd(c->inner, &fd);
    return fd;
}

// The answer bytes go on the socket as they are, malformed packets, lengths
// and handshakes too: the library's framing layer reads and checks every
// packet before ei decodes any of it.
inline void frame(conn *c)
{
    c->pending += c->stream;
    c->stream.clear();
}

// Before a read: the next answer on the socket unless the last is still
// unread. -1 when the read is to run out at once instead.
inline int prepare_read(conn *c)
{
    drain(c);
    flush(c);
    int unread = 0;
    if (!c->pending.empty() || (ioctl(client_fd(c), FIONREAD, &unread) == 0 && unread > 0))
        return 0;
    for (;;) {
        const record *r = c->closing ? nullptr : take();
        char tag = r ? r->tag : 'c';
        int stage = c->stage;
        if (c->stage < 3)
            c->stage++;  // a wrong answer takes the right one's place
        switch (tag) {
        case 'a': c->stream += right_answer(c, stage); break;
        case 'm': c->stream += message(r->bytes); break;
        case 'M': c->stream += large_message(r->bytes); break;
        case 'r': c->stream += r->bytes; break;
        case 't': return -1;
        case 'R':
            if (c->node_fd >= 0) {
                reset(c->node_fd);
                close(c->node_fd);
                c->node_fd = -1;
            }
            return 0;
        default:  // 'c', 'x', anything else, and the end of the script
            c->pending += c->stream;  // what ei reads of it fails for want of the rest
            c->stream.clear();
            c->closing = true;
            flush(c);
            if (c->pending.empty() && c->node_fd >= 0)
                shutdown(c->node_fd, SHUT_WR);
            return 0;
        }
        frame(c);
        if (!c->pending.empty()) {
            flush(c);
            return 0;
        }
    }
}

inline conn *conn_of(void *ctx)
{
    return static_cast<conn *>(ctx);
}

inline int n_socket(void **ctx, void *setup_ctx)
{
    auto c = std::make_unique<conn>();
    c->setup = static_cast<link_setup *>(setup_ctx);
    int err = bounded_tcp.socket(&c->inner, setup_ctx);
    if (err != 0)
        return err;
    the().conns.push_back(c.get());
    *ctx = c.release();
    return 0;
}

inline int n_close(void *ctx)
{
    std::unique_ptr<conn> c(conn_of(ctx));
    auto &v = the().conns;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == c.get())
            v.erase(v.begin() + static_cast<long>(i));
    if (c->node_fd >= 0)
        close(c->node_fd);
    return bounded_tcp.close(c->inner);
}

inline int n_listen(void *, void *, int *, int)
{
    return ENOTSUP;
}

inline int n_accept(void **, void *, int *, unsigned)
{
    return ENOTSUP;
}

// The node's end of the connection the library just made; no delay, as the library's end.
inline int accept_node()
{
    int fd = accept4(the().listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int one = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline uint16_t target_port(const link_setup *s)
{
    return ntohs(reinterpret_cast<const sockaddr_in *>(&s->target)->sin_port);
}

inline void set_target_port(link_setup *s, uint16_t port)
{
    reinterpret_cast<sockaddr_in *>(&s->target)->sin_port = htons(port);
}

// Port 1 on loopback refuses: a connection the script refuses, or one to a
// port that is not the node's, goes there and nowhere else.
inline int n_connect(void *ctx, void *addr, int len, unsigned tmo)
{
    conn *c = conn_of(ctx);
    state &st = the();
    const record *r = peek();
    bool refuse = (r != nullptr && r->tag == 'x') || c->setup->target.ss_family != AF_INET ||
                  target_port(c->setup) != st.port;
    if (r != nullptr && r->tag == 'x')
        take();
    if (refuse)
        set_target_port(c->setup, 1);
    int err = bounded_tcp.connect(c->inner, addr, len, tmo);
    if (err != 0)
        return err;
    c->node_fd = accept_node();
    return c->node_fd < 0 ? errno : 0;
}

inline int n_read(void *ctx, char *buf, ssize_t *len, unsigned tmo)
{
    conn *c = conn_of(ctx);
    if (prepare_read(c) < 0) {
        if (c->setup != nullptr)
            c->setup->deadline = clock_ms();  // the set-up time is up
        tmo = 1;
    }
    return bounded_tcp.read(c->inner, buf, len, tmo);
}

inline int n_write(void *ctx, const char *buf, ssize_t *len, unsigned tmo)
{
    conn *c = conn_of(ctx);
    drain(c);
    *len = std::min<ssize_t>(*len, WRITE_MAX);  // never more than the socket takes at once
    int err = bounded_tcp.write(c->inner, buf, len, tmo);
    drain(c);
    return err;
}

inline int n_writev(void *ctx, const void *iov, int iovcnt, ssize_t *len, unsigned tmo)
{
    conn *c = conn_of(ctx);
    drain(c);
    const iovec *in = static_cast<const iovec *>(iov);
    std::vector<iovec> capped;
    size_t total = 0;
    for (int i = 0; i < iovcnt && total < WRITE_MAX; i++) {
        iovec v = in[i];
        v.iov_len = std::min<size_t>(v.iov_len, WRITE_MAX - total);
        total += v.iov_len;
        capped.push_back(v);
    }
    int err = bounded_tcp.writev(c->inner, capped.data(), static_cast<int>(capped.size()), len, tmo);
    drain(c);
    return err;
}

inline int n_header_size(void *ctx, int *size)
{
    return bounded_tcp.handshake_packet_header_size(conn_of(ctx)->inner, size);
}

inline int n_complete(void *ctx)
{
    conn *c = conn_of(ctx);
    c->setup = nullptr;
    c->stage = 3;
    return bounded_tcp.connect_handshake_complete(c->inner);
}

inline int n_get_fd(void *ctx, int *fd)
{
    return bounded_tcp.get_fd(conn_of(ctx)->inner, fd);
}

inline ei_socket_callbacks callbacks = {
    EI_SCLBK_FLG_FULL_IMPL, n_socket, n_close, n_listen, n_accept, n_connect, n_writev,
    n_write, n_read, n_header_size, n_complete, n_complete, n_get_fd,
};

// The port mapper: a loopback connection whose other end holds the script's
// next answer and then closes ('x': refused; 't': nothing comes in time).
inline int port_mapper(link_setup *s, const sockaddr *, socklen_t)
{
    state &st = the();
    const record *r = take();
    char tag = r ? r->tag : 'c';
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(tag == 'x' ? 1 : st.port);
    int fd = tcp_open_socket(reinterpret_cast<const sockaddr *>(&to));
    if (fd < 0)
        return fd;
    int err = tcp_connect_bounded(s, fd, reinterpret_cast<const sockaddr *>(&to), sizeof to, EI_SCLBK_INF_TMO);
    int node = err == 0 ? accept_node() : -1;
    if (err != 0 || node < 0) {
        close(fd);
        return -(err != 0 ? err : errno);
    }
    st.mapper_fds.push_back(node);
    std::string answer;
    switch (tag) {
    case 'a':
        // Both questions' answers in one: a port please reply (port, type,
        // protocol, versions) whose first 4 bytes also pass for the names
        // reply's port, the names after them.
        answer = {static_cast<char>(119), 0};
        put16(&answer, st.port);
        answer += {77, 0};
        put16(&answer, 6);
        put16(&answer, 6);
        answer += "name alpha at port " + std::to_string(st.port) + "\nname beta\tx at port 1\n";
        break;
    case 't':
        s->deadline = clock_ms();
        return fd;
    case 'R':
        reset(node);
        break;
    case 'm':
    case 'r':
        answer = r->bytes;
        break;
    }
    if (!answer.empty() && send(node, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
    }
    shutdown(node, SHUT_WR);
    if (tag == 'R') {
        close(node);
        st.mapper_fds.pop_back();
    }
    return fd;
}

// The loopback listener every connection of the harness reaches: 0 or -1.
inline int start(const char *cookie)
{
    state &st = the();
    st.cookie = cookie;
    st.listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (st.listener < 0 || bind(st.listener, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(st.listener, 64) != 0 || getsockname(st.listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return -1;
    st.port = ntohs(addr.sin_port);
    return link_use_network(&callbacks, port_mapper);
}

// After a run: every connection the library left open closed, the port mapper's ends too.
inline void finish()
{
    state &st = the();
    while (!st.conns.empty()) {
        int fd = client_fd(st.conns.back());
        if (ei_close_connection(fd) < 0)
            n_close(st.conns.back());  // ei no longer knows it: a failed handshake
    }
    for (int fd : st.mapper_fds)
        close(fd);
    st.mapper_fds.clear();
    // Connections that the library made but ei gave up on before accept.
    for (int fd; (fd = accept4(st.listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;)
        close(fd);
}

}  // namespace fuzzed_node
