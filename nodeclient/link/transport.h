// SPDX-License-Identifier: Apache-2.0
// Inside the link layer: one connection being set up (its deadline, target and
// what happened at each step), the bounds every wait on a node obeys, and the
// TCP primitives a secure transport builds on. Shared with the TLS module,
// which gets the functions through tls_link (tls_module.h), never by name.
// Errors: 0 or an errno; descriptors or -errno.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "link.h"

struct link_setup;
// A fuzz harness's port mapper (never a tool's): a descriptor connected to it,
// or -errno; to is where the port mapper would be asked.
typedef int port_mapper_connect_fn(link_setup *s, const sockaddr *to, socklen_t len);

// One connection set-up: the set-up deadline cuts every wait made for it. The
// transport callbacks get it from ei as their setup context and keep it until
// the handshake is complete; the connection then runs without one (nullptr).
struct link_setup {
    long long deadline = 0;
    sockaddr_storage target{};  // where the node listens (IPv4 or IPv6, port set)
    socklen_t target_len = 0;
    char host[256] = "";        // the host part of the node's name
    link_step step = STEP_NONE; // the step reached
    int error = 0;              // the errno the step failed with, else 0
    bool timed_out = false;     // the set-up deadline cut a wait
    long handshake_bytes = 0;   // bytes the node sent during the handshake
    unsigned char head[32]{};   // the first of them: its status answer is there
    char explanation[512] = ""; // the transport's own explanation of a failure, or empty
    port_mapper_connect_fn *port_mapper = nullptr;  // nullptr: TCP to the port mapper
    int port = 0;               // the node's port, once known
    bool port_from_environment = false;  // ERL_DIST_PORT's, tried without asking a port mapper
    bool names_known = false;   // the port mapper had no such node and told the names it has:
    std::string names;          // they, comma separated
    bool malformed = false;     // the framing layer refused a handshake packet (explanation says why)
};

inline void setup_step_reached(link_setup *s, link_step step)
{
    s->step = step;
    s->error = 0;
}

inline void setup_failed(link_setup *s, int error)
{
    if (s != nullptr && s->error == 0)
        s->error = error;
}

// Counts, and keeps the first of, the bytes the node sent during the handshake.
inline void setup_received(link_setup *s, const char *buf, long n)
{
    if (s == nullptr || s->step != STEP_HANDSHAKE || n <= 0)
        return;
    for (long i = 0; i < n && s->handshake_bytes + i < static_cast<long>(sizeof s->head); i++)
        s->head[s->handshake_bytes + i] = static_cast<unsigned char>(buf[i]);
    s->handshake_bytes += n;
}

// The transport's explanation of a failed set-up: it wins over the generic one.
inline void setup_explain(link_setup *s, const char *text)
{
    std::snprintf(s->explanation, sizeof s->explanation, "%s", text);
}

// The set-up bound (NODETOOLS_NET_SETUPTIME) and the tick time
// (NODETOOLS_NET_TICKTIME), in milliseconds.
unsigned net_setuptime_ms();
unsigned net_ticktime_ms();

// Waits until fd is ready for events (POLLIN, POLLOUT) or tmo_ms passes: 0,
// ETIMEDOUT, or an errno. EI_SCLBK_INF_TMO asks for no limit, which is the
// tick time: a peer that lets nothing through for that long is gone. With a
// set-up (s), its deadline cuts the wait.
int transport_wait(link_setup *s, int fd, short events, unsigned tmo_ms);

// As ei does once a connection is up: no delay for the small acknowledgements
// of the stream protocols, and keep-alive; and the tick time as the socket's
// send and receive timeouts, which end a blocking wait without limit. 0 or an errno.
int tcp_tune(int fd);
// Puts port into addr (IPv4 or IPv6).
void set_port(sockaddr_storage *addr, int port);
// A stream socket of the address's family: the descriptor, or -errno.
int tcp_open_socket(const sockaddr *addr);
// Connects fd to addr within tmo_ms and the set-up deadline: 0 or an errno (recorded).
int tcp_connect_bounded(link_setup *s, int fd, const sockaddr *addr, socklen_t len, unsigned tmo_ms);

// One attempt at a time (io(flags): bytes, or -1 with errno). A wait without
// limit on a connection that is up is one blocking call, which the socket's
// own timeouts (tcp_tune: the tick time) end; any other wait tries at once
// (MSG_DONTWAIT) and polls for events whenever the socket is not ready. Either
// way a stream that keeps up costs no extra system call. 0 with the bytes in
// *len, or an errno (recorded in the set-up, if any).
template <typename Io> int bounded_io(link_setup *s, int fd, short events, unsigned tmo_ms, ssize_t *len, Io io)
{
    bool block = tmo_ms == EI_SCLBK_INF_TMO && s == nullptr;
    for (;;) {
        ssize_t n = io(block ? 0 : MSG_DONTWAIT);
        if (n >= 0) {
            *len = n;
            return 0;
        }
        int err = errno;
        if ((err == EAGAIN || err == EWOULDBLOCK) && block)
            err = ETIMEDOUT;  // the socket's timeout: nothing moved for the tick time
        else if (err == EAGAIN || err == EWOULDBLOCK)
            err = transport_wait(s, fd, events, tmo_ms);
        else if (err == EINTR)
            err = 0;
        if (err != 0) {
            setup_failed(s, err);
            return err;
        }
    }
}
// One read or write of at most *len bytes (MSG_NOSIGNAL: a node that has gone is
// an EPIPE the callers report, not a SIGPIPE that kills the tool).
int tcp_read_bounded(link_setup *s, int fd, char *buf, ssize_t *len, unsigned tmo_ms);
int tcp_write_bounded(link_setup *s, int fd, const char *buf, ssize_t *len, unsigned tmo_ms);

// ---- Port mapper -----------------------------------------------------------

// The port mapper's port: ERL_EPMD_PORT, or 4369.
int epmd_port_number();
// Asks the port mapper on the set-up's host where alive listens, within the
// set-up deadline: the port, or -1 (failure recorded; ENOENT: no such name).
int epmd_port_please(link_setup *s, const char *alive);
// The names the port mapper on the set-up's host knows, comma separated: 0, or -1.
int epmd_names(link_setup *s, std::string *names);

// ---- Transports --------------------------------------------------------------

// ei's TCP transport with the library's bounds.
extern ei_socket_callbacks bounded_tcp;
// The TLS transport when NODETOOLS_SSL_DIST_OPTFILE (or NODETOOLS_SSL_DIST_OPT)
// asks for one: 1 with *callbacks set, 0 for plain TCP, INIT_BAD_SETTINGS with
// why->cause. A notice for every run goes to why->notice.
int tls_transport(ei_socket_callbacks **callbacks, link_failure *why);
// The cause of a failed set-up in the operator's terms, for link_failure, from
// what the set-up gathered (no question goes to the network here).
std::string setup_cause(const link_setup &s, const char *alive);

// ---- Framing ------------------------------------------------------------------

// The largest packet a node may send once the connection is up: a download's
// chunk with its control term. Anything longer is refused unread.
enum { FRAME_BOUND = STREAM_BUF_SIZE + 2048 };
// The callbacks ei is given: inner's (TCP, the TLS module's, a fuzz harness's)
// behind the framing layer, which reads every packet whole and checks it before
// ei reads any of it. Connections made from now on use inner.
ei_socket_callbacks *framed_transport(ei_socket_callbacks *inner);

// ---- A fuzz harness's network ------------------------------------------------

// For a fuzz harness that plays the node and the port mapper from its bytes,
// never for a tool: the connections made from now on go through node (in
// place of TCP or TLS) and ask port_mapper (in place of TCP to the port
// mapper). Call after node_init; 0, or -1 when the name cannot be taken again.
int link_use_network(ei_socket_callbacks *node, port_mapper_connect_fn *port_mapper);
