// The library's own view of a connection's transport: the bounds every wait on
// a node obeys, the connection being set up, and the TCP primitives a secure
// transport builds on. Not part of the tools' interface.
#pragma once

#include <sys/socket.h>

#include <cerrno>

#include <string>

#include "nodeclient.h"

// Closes a descriptor (a file's or a socket's) on every way out of a scope.
struct fd_owner {
    int fd;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner();
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
};

// The set-up bound (NODETOOLS_NET_SETUPTIME) and the tick time
// (NODETOOLS_NET_TICKTIME), in milliseconds.
unsigned net_setuptime_ms();
unsigned net_ticktime_ms();

// Waits until fd is ready for events (POLLIN, POLLOUT) or tmo_ms passes: 0,
// ETIMEDOUT, or an errno. EI_SCLBK_INF_TMO asks for no limit, which is the
// tick time: a peer that lets nothing through for that long is gone. While a
// connection is being set up, the set-up deadline cuts every wait.
int transport_wait(int fd, short events, unsigned tmo_ms);

// The step of a connection set-up, kept for the explanation of a failure.
enum setup_step { STEP_NONE, STEP_RESOLVE, STEP_PORT_MAPPER, STEP_TCP, STEP_HANDSHAKE, STEP_DONE };

// Starts the set-up of a connection to host: the set-up deadline runs from now.
void setup_begin(const char *host);
// Ends it (ok: the connection is up): waits are no longer cut at its deadline.
void setup_end(bool ok);
// Milliseconds left until the set-up deadline (0 when it has passed).
unsigned setup_left_ms();
// Where the node listens, once resolved and asked of the port mapper.
void setup_set_target(const sockaddr *addr, socklen_t len);
// The address the connection being set up goes to (IPv4 or IPv6, port set):
// the connect callback connects there, whatever address ei passes.
const sockaddr *setup_target(socklen_t *len);
// The host part of the node name being connected.
const char *setup_host();
// Marks the step reached, so a failure is explained by it.
void setup_step_reached(setup_step step);
// Counts bytes the node sent during the handshake (none: it closed at once).
void setup_handshake_bytes(long n);
// Gives the explanation of a failed set-up in the transport's own words
// (a refused TLS handshake, say); it wins over the generic one.
void setup_explain(const char *format, ...) __attribute__((format(printf, 1, 2)));

// What the last set-up did, for the explanation of its failure.
struct setup_record {
    setup_step step;        // the step reached
    int error;              // its errno when it failed, else 0
    bool timed_out;         // the set-up deadline cut a wait
    long handshake_bytes;   // bytes the node sent during the handshake
    char explanation[512];  // the transport's own explanation, or empty
};
const setup_record &setup_last();
// Records the errno the current step failed with.
void setup_failed(int error);

// TCP primitives, blocking descriptors with bounded waits.
// As ei does once a connection is up: no delay for the small acknowledgements
// of the stream protocols, and keep-alive; and the tick time as the socket's
// send and receive timeouts, which end a blocking wait without limit. 0 or an errno.
int tcp_tune(int fd);
// A stream socket of the address's family: the descriptor, or -errno.
int tcp_open_socket(const sockaddr *addr);
// Connects fd to addr within tmo_ms (and the set-up deadline): 0 or an errno.
int tcp_connect_bounded(int fd, const sockaddr *addr, socklen_t len, unsigned tmo_ms);
// True while a connection is being set up (its waits end at the set-up deadline).
bool setup_in_progress();
// One attempt at a time (io(flags): bytes, or -1 with errno). A wait without
// limit on a connection that is up is one blocking call, which the socket's
// own timeouts (tcp_tune: the tick time) end; any other wait tries at once
// (MSG_DONTWAIT) and polls for events whenever the socket is not ready. Either
// way a stream that keeps up costs no extra system call. 0 with the bytes in
// *len, or an errno (recorded while a connection is being set up).
template <typename Io> int bounded_io(int fd, short events, unsigned tmo_ms, ssize_t *len, Io io)
{
    bool block = tmo_ms == EI_SCLBK_INF_TMO && !setup_in_progress();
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
            err = transport_wait(fd, events, tmo_ms);
        else if (err == EINTR)
            err = 0;
        if (err != 0) {
            setup_failed(err);
            return err;
        }
    }
}
// One read or write of at most *len bytes (MSG_NOSIGNAL: a node that has gone is
// an EPIPE the callers report, not a SIGPIPE that kills the tool).
int tcp_read_bounded(int fd, char *buf, ssize_t *len, unsigned tmo_ms);
int tcp_write_bounded(int fd, const char *buf, ssize_t *len, unsigned tmo_ms);

// ---- Port mapper -----------------------------------------------------------

// The port mapper's port: ERL_EPMD_PORT, or 4369.
int epmd_port_number();
// Asks the port mapper on the target's host where alive listens, within the
// set-up deadline: the port, or -1 (failure recorded; ENOENT: no such name).
int epmd_port_please(const char *alive);
// The names the port mapper on the target's host knows, comma separated: 0, or -1.
int epmd_names(std::string *names);
