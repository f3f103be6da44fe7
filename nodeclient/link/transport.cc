// SPDX-License-Identifier: Apache-2.0
// The bounds on every wait for a node, and the TCP primitives.
#include "transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Erlang's own defaults: net_setuptime 7 s, net_ticktime 60 s.
enum { DEFAULT_SETUPTIME_S = 7, DEFAULT_TICKTIME_S = 60, MAX_SECONDS = 86400 };

// A whole number of seconds from the environment; the default when unset or not one.
unsigned seconds_setting(const char *name, unsigned fallback)
{
    // The variable's text in whole seconds, converted to milliseconds; unset or empty gives the
    // fallback.
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback * 1000U;
    char *end;
    errno = 0;
    // The end check refuses trailing text such as "7s", and the range 1 to 86400 keeps 86400 *
    // 1000 within an unsigned; "7" gives 7000.
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > MAX_SECONDS)
        return fallback * 1000U;
    return static_cast<unsigned>(value) * 1000U;
}

}  // namespace

long long clock_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Nanoseconds are truncated, so 1.9999 s reads as 1999 ms.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

unsigned net_setuptime_ms()
{
    // A static local: the environment is read at the first call only, and later changes to the
    // variable are not seen.
    static unsigned ms = seconds_setting("NODETOOLS_NET_SETUPTIME", DEFAULT_SETUPTIME_S);
    return ms;
}

unsigned net_ticktime_ms()
{
    static unsigned ms = seconds_setting("NODETOOLS_NET_TICKTIME", DEFAULT_TICKTIME_S);
    return ms;
}

int transport_wait(link_setup *s, int fd, short events, unsigned tmo_ms)
{
    // A wait without limit becomes the tick time.
    long long limit = tmo_ms == EI_SCLBK_INF_TMO ? net_ticktime_ms() : tmo_ms;
    // The set-up deadline can only shorten the wait: with 500 ms left and tmo_ms 2000 the limit is
    // 500; a deadline already past gives a negative limit, so the poll below only checks once.
    if (s != nullptr && s->deadline - clock_ms() < limit)
        limit = s->deadline - clock_ms();
    long long end = clock_ms() + (limit > 0 ? limit : 0);
    for (;;) {
        // Recomputed on each pass, so a poll restarted after EINTR does not extend the wait.
        long long left = end - clock_ms();
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n > 0)
            return 0;  // ready, or an error the next call reports
        if (n == 0) {
            if (s != nullptr)
                s->timed_out = true;  // every set-up wait ends by the set-up deadline
            return ETIMEDOUT;
        }
        if (errno != EINTR)
            return errno;
    }
}

int tcp_tune(int fd)
{
    int one = 1;
    unsigned tick = net_ticktime_ms();
    // Milliseconds split into seconds and microseconds: 1500 gives 1 s and 500000 us.
    timeval tv{static_cast<time_t>(tick / 1000), static_cast<suseconds_t>(tick % 1000 * 1000)};
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
        return errno;
    return 0;
}

void set_port(sockaddr_storage *addr, int port)
{
    // The port is cut to 16 bits, so callers must pass 0 to 65535.
    uint16_t p = htons(static_cast<uint16_t>(port));
    if (addr->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = p;
    else
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = p;
}

int tcp_open_socket(const sockaddr *addr)
{
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? -errno : fd;
}

int tcp_connect_bounded(link_setup *s, int fd, const sockaddr *addr, socklen_t len, unsigned tmo_ms)
{
    // Non-blocking only for the connect, so the wait can be bounded; the old flags come back only
    // when it succeeds.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    int err = 0;
    if (connect(fd, addr, len) < 0) {
        err = errno;
        // An interrupted connect carries on in the background, so it is waited for like
        // EINPROGRESS.
        if (err == EINPROGRESS || err == EINTR) {
            err = transport_wait(s, fd, POLLOUT, tmo_ms);
            socklen_t size = sizeof err;
            // Once the socket is writable, SO_ERROR holds the connect's own result.
            if (err == 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) < 0)
                err = errno;
        }
    }
    if (err == 0 && fcntl(fd, F_SETFL, flags) < 0)
        err = errno;
    // With a set-up this keeps only the first error, and a result of 0 leaves it unchanged.
    setup_failed(s, err);
    return err;
}

int tcp_read_bounded(link_setup *s, int fd, char *buf, ssize_t *len, unsigned tmo_ms)
{
    if (*len < 0)
        return EINVAL;  // a count below zero would be a size without limit
    size_t size = static_cast<size_t>(*len);
    int err = bounded_io(s, fd, POLLIN, tmo_ms, len, [&](int flags) { return recv(fd, buf, size, flags); });
    // Only bytes actually read count toward the handshake record.
    if (err == 0)
        setup_received(s, buf, *len);
    return err;
}

int tcp_write_bounded(link_setup *s, int fd, const char *buf, ssize_t *len, unsigned tmo_ms)
{
    if (*len < 0)
        return EINVAL;
    size_t size = static_cast<size_t>(*len);
    return bounded_io(s, fd, POLLOUT, tmo_ms, len, [&](int flags) { return send(fd, buf, size, flags | MSG_NOSIGNAL); });
}
