// The tool's C-node identity and its connections to cluster nodes.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "nodeclient.h"
#include "transport.h"

static ei_cnode cnode;

// ei's TCP transport with the library's bounds: every wait is cut at the tick
// time (a peer that lets nothing through for that long is gone) or at the
// set-up deadline, and a write to a node that has gone fails with EPIPE instead
// of killing the tool with SIGPIPE (standard output keeps the default action,
// so `| head` still ends the tool).
namespace {

int ctx_fd(void *ctx)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(ctx));
}

int tcp_socket(void **ctx, void *)
{
    socklen_t len;
    int fd = tcp_open_socket(setup_target(&len));
    if (fd < 0)
        return -fd;
    *ctx = reinterpret_cast<void *>(static_cast<intptr_t>(fd));
    return 0;
}

int tcp_close(void *ctx)
{
    return close(ctx_fd(ctx)) < 0 ? errno : 0;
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
    setup_step_reached(STEP_TCP);
    socklen_t len;
    const sockaddr *to = setup_target(&len);
    int err = tcp_connect_bounded(ctx_fd(ctx), to, len, tmo);
    if (err == 0)
        setup_step_reached(STEP_HANDSHAKE);
    return err;
}

int tcp_writev(void *ctx, const void *iov, int iovcnt, ssize_t *len, unsigned tmo)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec *>(static_cast<const iovec *>(iov));
    m.msg_iovlen = static_cast<size_t>(iovcnt);
    int fd = ctx_fd(ctx);
    return bounded_io(fd, POLLOUT, tmo, len, [&](int flags) { return sendmsg(fd, &m, flags | MSG_NOSIGNAL); });
}

int tcp_write(void *ctx, const char *buf, ssize_t *len, unsigned tmo)
{
    return tcp_write_bounded(ctx_fd(ctx), buf, len, tmo);
}

int tcp_read(void *ctx, char *buf, ssize_t *len, unsigned tmo)
{
    bool first = setup_last().step == STEP_HANDSHAKE && setup_last().handshake_bytes == 0;
    int err = tcp_read_bounded(ctx_fd(ctx), buf, len, tmo);
    // A TLS record (alert or handshake, version 3.x) where the handshake's length should be.
    if (err == 0 && first && *len >= 2 && (buf[0] == 0x15 || buf[0] == 0x16) && buf[1] == 0x03)
        setup_explain("the node answered in TLS: it runs TLS distribution (set NODETOOLS_SSL_DIST_OPTFILE "
                      "to the cluster's optfile)");
    return err;
}

int tcp_handshake_header_size(void *, int *size)
{
    *size = 2;
    return 0;
}

int tcp_handshake_complete(void *ctx)
{
    return tcp_tune(ctx_fd(ctx));
}

int tcp_get_fd(void *ctx, int *fd)
{
    *fd = ctx_fd(ctx);
    return *fd < 0 ? EBADF : 0;
}

ei_socket_callbacks bounded_tcp = {
    EI_SCLBK_FLG_FULL_IMPL, tcp_socket, tcp_close, tcp_listen, tcp_accept, tcp_connect, tcp_writev,
    tcp_write, tcp_read, tcp_handshake_header_size, tcp_handshake_complete, tcp_handshake_complete,
    tcp_get_fd,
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

// TLS lives in a module of its own (nodetools_tls.so, linked with libssl), loaded
// only when the cluster's optfile is named: a plain run never loads OpenSSL. It
// sits beside the tool in the build tree, in ../libexec/nodetools once installed (no library directory: nothing for ldconfig).
static ei_socket_callbacks *tls_transport()
{
    const char *optfile = std::getenv("NODETOOLS_SSL_DIST_OPTFILE");
    const char *words = std::getenv("NODETOOLS_SSL_DIST_OPT");
    if ((optfile == nullptr || *optfile == '\0') && (words == nullptr || *words == '\0'))
        return nullptr;
    if (optfile == nullptr || *optfile == '\0')
        optfile = "NODETOOLS_SSL_DIST_OPT";
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
    dir.erase(dir.find_last_of('/') + 1);
    void *module = nullptr;
    for (const char *where : {"nodetools_tls.so", "../libexec/nodetools/nodetools_tls.so"})
        if ((module = dlopen((dir + where).c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr)
            break;
    using start_fn = ei_socket_callbacks *(*)();
    auto start = module ? reinterpret_cast<start_fn>(dlsym(module, "nodetools_tls_start")) : nullptr;
    if (start == nullptr)
        fail(2, "%s: TLS distribution is not available: %s\n", optfile, dlerror());
    return start();  // a bad optfile ends the tool there, as an unreadable cookie does
}

int node_init(int number, const char *cookie)
{
    ei_socket_callbacks *callbacks = tls_transport();
    if (callbacks == nullptr)
        callbacks = &bounded_tcp;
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
    if (ei_connect_xinit_ussi(&cnode, host, alive, name, &addr, cookie, 0, callbacks,
                              sizeof *callbacks, nullptr) < 0)
        return -1;
    return 0;
}

namespace {

// Why the last node_connect failed before any step of the set-up was tried.
enum name_fault { NAME_OK, NAME_TOO_LONG, NAME_NO_AT };
name_fault last_name_fault = NAME_OK;
std::string last_alive, last_host, last_resolve_error;
int last_port = 0;

// The host's address: IPv4 when it has one (nodes on a dual-stack host listen
// there), else IPv6. 0, or -1 with the resolver's reason kept.
int resolve_host(const char *host, sockaddr_storage *addr, socklen_t *len)
{
    int rc = EAI_NONAME;
    for (int family : {AF_INET, AF_INET6}) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        rc = getaddrinfo(host, nullptr, &hints, &res);
        if (rc == 0 && res != nullptr) {
            std::memcpy(addr, res->ai_addr, res->ai_addrlen);
            *len = res->ai_addrlen;
            freeaddrinfo(res);
            return 0;
        }
        if (rc != EAI_NONAME && rc != EAI_NODATA && rc != EAI_ADDRFAMILY)
            break;  // a resolver failure, not a missing family
    }
    last_resolve_error = gai_strerror(rc);
    return -1;
}

void set_port(sockaddr_storage *addr, int port)
{
    uint16_t p = htons(static_cast<uint16_t>(port));
    if (addr->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = p;
    else
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = p;
}

}  // namespace

int check_node_name(const char *node_name)
{
    last_name_fault = NAME_OK;
    last_alive.clear();
    last_host.clear();
    // MAXNODELEN: the longest atom (MAXATOMLEN counts the terminating zero)
    if (std::strlen(node_name) > MAXNODELEN)
        last_name_fault = NAME_TOO_LONG;
    else if (std::strchr(node_name, '@') == nullptr)
        last_name_fault = NAME_NO_AT;
    return last_name_fault == NAME_OK ? 0 : ERL_ERROR;
}

int node_connect(const char *node_name)
{
    if (check_node_name(node_name) < 0)
        return ERL_ERROR;
    const char *at = std::strchr(node_name, '@');
    last_alive.assign(node_name, static_cast<size_t>(at - node_name));
    last_host = at + 1;
    setup_begin(last_host.c_str());
    setup_step_reached(STEP_RESOLVE);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (resolve_host(last_host.c_str(), &addr, &len) < 0) {
        setup_failed(EHOSTUNREACH);
        setup_end(false);
        return ERL_ERROR;
    }
    setup_set_target(reinterpret_cast<sockaddr *>(&addr), len);
    last_port = epmd_port_please(last_alive.c_str());
    if (last_port < 0) {
        setup_end(false);
        return ERL_NO_PORT;
    }
    set_port(&addr, last_port);
    setup_set_target(reinterpret_cast<sockaddr *>(&addr), len);
    in_addr unused{};  // the callbacks connect to the target set above
    unsigned left = setup_left_ms();
    int fd = ei_xconnect_host_port_tmo(&cnode, &unused, last_port, left > 0 ? left : 1);
    setup_end(fd >= 0);
    // A connect callback that failed after its TCP connect (a TLS transport's
    // handshake) failed the handshake, not the TCP step.
    if (fd == ERL_CONNECT_FAIL && setup_last().step == STEP_HANDSHAKE)
        return ERL_ERROR;
    if (fd < 0)
        return fd;
    // Calls on this connection come from Self: the descriptor as number, serial 0.
    erlang_pid *self = ei_self(&cnode);
    self->num = static_cast<unsigned>(fd);
    self->serial = 0;
    return fd;
}

std::string node_unreachable_reason()
{
    switch (last_name_fault) {
    case NAME_TOO_LONG:
        return "the node name is longer than 255 characters";
    case NAME_NO_AT:
        return "the node name has no '@': name a node as alive@host";
    case NAME_OK:
        break;
    }
    const setup_record r = setup_last();
    const std::string &host = last_host;
    std::string setup_s = std::to_string(net_setuptime_ms() / 1000) + " s";
    if (r.explanation[0] != '\0')
        return r.explanation;
    char text[1024];
    switch (r.step) {
    case STEP_RESOLVE:
        std::snprintf(text, sizeof text, "host %s cannot be resolved (%s)", host.c_str(),
                      last_resolve_error.c_str());
        break;
    case STEP_PORT_MAPPER:
        if (r.error == ENOENT) {
            std::string names;
            setup_begin(host.c_str());  // a fresh deadline for the question
            int rc = epmd_names(&names);
            setup_end(false);
            if (rc < 0)
                std::snprintf(text, sizeof text, "the port mapper on %s has no node named %s", host.c_str(),
                              last_alive.c_str());
            else
                std::snprintf(text, sizeof text, "the port mapper on %s has no node named %s; it has: %s",
                              host.c_str(), last_alive.c_str(), names.empty() ? "(none)" : names.c_str());
        } else if (r.timed_out) {
            std::snprintf(text, sizeof text,
                          "the port mapper on %s port %d did not answer within the set-up time (%s): "
                          "host frozen or overloaded, or packets dropped",
                          host.c_str(), epmd_port_number(), setup_s.c_str());
        } else if (r.error == ECONNREFUSED) {
            std::snprintf(text, sizeof text,
                          "no port mapper (epmd) on %s port %d: no Erlang node runs there, or ERL_EPMD_PORT "
                          "differs from the cluster's",
                          host.c_str(), epmd_port_number());
        } else if (r.error == EPROTONOSUPPORT) {
            std::snprintf(text, sizeof text, "node %s speaks a distribution protocol older than OTP 23",
                          last_alive.c_str());
        } else {
            std::snprintf(text, sizeof text, "the port mapper on %s port %d failed: %s", host.c_str(),
                          epmd_port_number(), std::strerror(r.error ? r.error : EIO));
        }
        break;
    case STEP_TCP:
        if (r.timed_out)
            std::snprintf(text, sizeof text,
                          "no TCP connection to %s port %d within the set-up time (%s): packets dropped, "
                          "or the host is overloaded",
                          host.c_str(), last_port, setup_s.c_str());
        else
            std::snprintf(text, sizeof text, "TCP connection to %s port %d failed: %s (the node went down?)",
                          host.c_str(), last_port, std::strerror(r.error ? r.error : EIO));
        break;
    case STEP_HANDSHAKE:
        if (r.timed_out)
            std::snprintf(text, sizeof text,
                          "the node did not complete the handshake within the set-up time (%s): node frozen "
                          "or overloaded",
                          setup_s.c_str());
        else if (r.handshake_bytes == 0)
            std::snprintf(text, sizeof text,
                          "the node closed the connection at once: it may expect TLS distribution "
                          "(NODETOOLS_SSL_DIST_OPTFILE)");
        else
            std::snprintf(text, sizeof text,
                          "the node refused the handshake: another cookie, or a long/short name mismatch "
                          "(-name against -sname)");
        break;
    default:
        std::snprintf(text, sizeof text, "the connection could not be set up");
        break;
    }
    return text;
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
