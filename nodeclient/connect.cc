// The tool's C-node identity and its connections to cluster nodes.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "nodeclient.h"

static ei_cnode cnode;

// ei's TCP transport, but every write with MSG_NOSIGNAL: a write to a node that
// has gone fails with EPIPE, which the callers report, instead of killing the
// tool with SIGPIPE. Standard output keeps the default action (`| head` ends the tool).
namespace {

int ctx_fd(void *ctx)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(ctx));
}

int sys_error()
{
    return errno != 0 ? errno : EIO;
}

int tcp_socket(void **ctx, void *)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return sys_error();
    *ctx = reinterpret_cast<void *>(static_cast<intptr_t>(fd));
    return 0;
}

int tcp_close(void *ctx)
{
    return close(ctx_fd(ctx)) < 0 ? sys_error() : 0;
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

int tcp_connect(void *ctx, void *addr, int len, unsigned)
{
    if (connect(ctx_fd(ctx), static_cast<sockaddr *>(addr), static_cast<socklen_t>(len)) < 0)
        return sys_error();
    return 0;
}

int tcp_writev(void *ctx, const void *iov, int iovcnt, ssize_t *len, unsigned)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(static_cast<const iovec *>(iov));
    m.msg_iovlen = static_cast<size_t>(iovcnt);
    ssize_t n = sendmsg(ctx_fd(ctx), &m, MSG_NOSIGNAL);
    if (n < 0)
        return sys_error();
    *len = n;
    return 0;
}

int tcp_write(void *ctx, const char *buf, ssize_t *len, unsigned)
{
    ssize_t n = send(ctx_fd(ctx), buf, static_cast<size_t>(*len), MSG_NOSIGNAL);
    if (n < 0)
        return sys_error();
    *len = n;
    return 0;
}

int tcp_read(void *ctx, char *buf, ssize_t *len, unsigned)
{
    ssize_t n = recv(ctx_fd(ctx), buf, static_cast<size_t>(*len), 0);
    if (n < 0)
        return sys_error();
    *len = n;
    return 0;
}

int tcp_handshake_header_size(void *, int *size)
{
    *size = 2;
    return 0;
}

// As ei does: no delay for the small acknowledgements of the stream protocols.
int tcp_handshake_complete(void *ctx)
{
    int one = 1;
    if (setsockopt(ctx_fd(ctx), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0 ||
        setsockopt(ctx_fd(ctx), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0)
        return sys_error();
    return 0;
}

int tcp_get_fd(void *ctx, int *fd)
{
    *fd = ctx_fd(ctx);
    return *fd < 0 ? EBADF : 0;
}

ei_socket_callbacks no_sigpipe_tcp = {
    0, tcp_socket, tcp_close, tcp_listen, tcp_accept, tcp_connect, tcp_writev, tcp_write, tcp_read,
    tcp_handshake_header_size, tcp_handshake_complete, tcp_handshake_complete, tcp_get_fd,
};

}  // namespace

// The resolver's canonical name for this machine, cut at the first '.'.
static int short_host_name(char *host, size_t size, in_addr *addr)
{
    char name[256];
    if (gethostname(name, sizeof name - 1) != 0)
        return -1;
    name[sizeof name - 1] = '\0';
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) {
        std::fprintf(stderr, "Can't resolve host name %s\n", name);
        return -1;
    }
    const char *canon = res->ai_canonname ? res->ai_canonname : name;
    size_t len = std::strcspn(canon, ".");
    if (len == 0 || len >= size) {
        freeaddrinfo(res);
        return -1;
    }
    std::memcpy(host, canon, len);
    host[len] = '\0';
    *addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

int node_init(int number, const char *cookie)
{
    // ei reads ERL_DEBUG_DIST itself while initialising and traces on stderr.
    if (ei_init() != 0)
        return -1;
    char host[MAXATOMLEN];
    in_addr addr{};
    if (short_host_name(host, sizeof host, &addr) < 0)
        return -1;
    char alive[32];
    std::snprintf(alive, sizeof alive, "c%d", number);
    char name[MAXATOMLEN + 40];
    std::snprintf(name, sizeof name, "%s@%s", alive, host);
    if (ei_connect_xinit_ussi(&cnode, host, alive, name, &addr, cookie, 0, &no_sigpipe_tcp,
                              sizeof no_sigpipe_tcp, nullptr) < 0)
        return -1;
    return 0;
}

int node_connect(const char *node_name)
{
    int fd = ei_connect(&cnode, const_cast<char *>(node_name));
    if (fd < 0)
        return fd;
    // Calls on this connection come from Self: the descriptor as number, serial 0.
    erlang_pid *self = ei_self(&cnode);
    self->num = static_cast<unsigned>(fd);
    self->serial = 0;
    return fd;
}

int node_close(int fd)
{
    return ei_close_connection(fd);
}

const char *node_this_name()
{
    return ei_thisnodename(&cnode);
}

void node_self(int fd, erlang_pid *self)
{
    *self = *ei_self(&cnode);
    self->num = static_cast<unsigned>(fd);
    self->serial = 0;
}

int encode_self(ei_x_buff *x, int fd)
{
    erlang_pid self;
    node_self(fd, &self);
    return ei_x_encode_pid(x, &self);
}

int rpc_send(int fd, const char *module, const char *function, const ei_x_buff *args)
{
    return ei_rpc_to(&cnode, fd, const_cast<char *>(module), const_cast<char *>(function),
                     args->buff, args->index);
}

int node_reg_send(int fd, const char *name, const ei_x_buff *term)
{
    return ei_reg_send(&cnode, fd, const_cast<char *>(name), term->buff, term->index);
}
