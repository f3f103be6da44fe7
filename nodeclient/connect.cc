// The tool's C-node identity and its connections to cluster nodes.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "nodeclient.h"

static ei_cnode cnode;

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
    if (ei_connect_xinit(&cnode, host, alive, name, &addr, cookie, 0) < 0)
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
