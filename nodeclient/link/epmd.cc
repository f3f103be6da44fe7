// SPDX-License-Identifier: Apache-2.0
// The port mapper's two requests a tool needs: where a node listens, and (to
// explain a failure) which names it has. Asked over the address family the
// node's host resolves to, within the set-up deadline.
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "transport.h"

namespace {

enum : unsigned char { PORT_PLEASE2_REQ = 122, PORT2_RESP = 119, NAMES_REQ = 110 };
enum { EPMD_DEFAULT_PORT = 4369, OLDEST_DIST = 6 };

// A connection to the port mapper on the target's host: the descriptor or -1.
int epmd_connect(link_setup *s)
{
    setup_step_reached(s, STEP_PORT_MAPPER);
    socklen_t len = s->target_len;
    sockaddr_storage addr = s->target;
    set_port(&addr, epmd_port_number());
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&addr);
    int fd, err;
    if (s->port_mapper != nullptr) {
        fd = s->port_mapper(s, to, len);
        err = fd < 0 ? -fd : 0;
    } else {
        fd = tcp_open_socket(to);
        err = fd < 0 ? -fd : tcp_connect_bounded(s, fd, to, len, EI_SCLBK_INF_TMO);
    }
    if (err != 0) {
        setup_failed(s, err);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int write_all(link_setup *s, int fd, const char *buf, ssize_t size)
{
    while (size > 0) {
        ssize_t n = size;
        if (tcp_write_bounded(s, fd, buf, &n, EI_SCLBK_INF_TMO) != 0)
            return -1;
        buf += n;
        size -= n;
    }
    return 0;
}

// Reads up to size bytes, fewer only when the port mapper closes: the count or -1.
ssize_t read_some(link_setup *s, int fd, char *buf, ssize_t size)
{
    ssize_t got = 0;
    while (got < size) {
        ssize_t n = size - got;
        if (tcp_read_bounded(s, fd, buf + got, &n, EI_SCLBK_INF_TMO) != 0)
            return -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Sends a request: 2-byte length, then the request.
int send_request(link_setup *s, int fd, const char *request, size_t size)
{
    char buf[2 + 256];
    buf[0] = static_cast<char>(size >> 8);
    buf[1] = static_cast<char>(size & 0xff);
    std::memcpy(buf + 2, request, size);
    return write_all(s, fd, buf, static_cast<ssize_t>(size + 2));
}

unsigned get16(const char *p)
{
    return static_cast<unsigned>(static_cast<unsigned char>(p[0])) << 8 | static_cast<unsigned char>(p[1]);
}

}  // namespace

int epmd_port_number()
{
    const char *text = std::getenv("ERL_EPMD_PORT");
    return text != nullptr ? std::atoi(text) : EPMD_DEFAULT_PORT;
}

int epmd_port_please(link_setup *s, const char *alive)
{
    size_t len = std::strlen(alive);
    if (len > 255) {
        setup_step_reached(s, STEP_PORT_MAPPER);
        setup_failed(s, ENOENT);  // no node can have registered such a name
        return -1;
    }
    fd_owner conn(epmd_connect(s));
    if (conn.fd < 0)
        return -1;
    char request[1 + 255];
    request[0] = static_cast<char>(PORT_PLEASE2_REQ);
    std::memcpy(request + 1, alive, len);
    char reply[10];
    if (send_request(s, conn.fd, request, len + 1) < 0)
        return -1;
    ssize_t n = read_some(s, conn.fd, reply, 2);
    if (n < 0)
        return -1;
    if (n < 2 || static_cast<unsigned char>(reply[0]) != PORT2_RESP) {
        setup_failed(s, EPROTO);
        return -1;
    }
    if (reply[1] != 0) {
        setup_failed(s, ENOENT);
        return -1;
    }
    // port, node type, protocol, highest and lowest distribution version
    n = read_some(s, conn.fd, reply, 8);
    if (n < 0)
        return -1;
    if (n < 8) {
        setup_failed(s, EPROTO);
        return -1;
    }
    if (get16(reply + 4) < OLDEST_DIST) {
        setup_failed(s, EPROTONOSUPPORT);
        return -1;
    }
    if (get16(reply) == 0) {  // no node listens there: the port mapper's fault, not TCP's
        setup_failed(s, EPROTO);
        std::snprintf(s->explanation, sizeof s->explanation, "the port mapper on %s port %d named port 0 for %s",
                      escaped(s->host).c_str(), epmd_port_number(), escaped(alive).c_str());
        return -1;
    }
    return static_cast<int>(get16(reply));
}

int epmd_names(link_setup *s, std::string *names)
{
    fd_owner conn(epmd_connect(s));
    char request = static_cast<char>(NAMES_REQ);
    if (conn.fd < 0 || send_request(s, conn.fd, &request, 1) < 0)
        return -1;
    // The port mapper's own port, then "name N at port P\n" lines until it closes.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read_some(s, conn.fd, buf, sizeof buf)) > 0 && text.size() < 65536;)
        text.append(buf, static_cast<size_t>(n));
    if (text.size() < 4)
        return -1;
    names->clear();
    for (size_t at = 4; (at = text.find("name ", at)) != std::string::npos;) {
        at += 5;
        size_t end = text.find(" at port ", at);
        if (end == std::string::npos)
            break;
        if (!names->empty())
            *names += ", ";
        *names += escaped(std::string_view(text).substr(at, end - at));  // names come from the network
        at = end;
    }
    return 0;
}
