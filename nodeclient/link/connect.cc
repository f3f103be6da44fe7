// SPDX-License-Identifier: Apache-2.0
// The tool's C-node identity and its connections to cluster nodes.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "transport.h"

namespace {

// Tries under fresh names when a node says our name is in use there.
enum { NAME_TRIES = 3 };

// The identity, fixed by node_init; only a connection made under a fresh name
// (ours was in use at the node) renames it.
struct identity {
    ei_cnode cnode;
    ei_socket_callbacks *callbacks = &bounded_tcp;
    port_mapper_connect_fn *port_mapper = nullptr;  // a fuzz harness's, else TCP
    int number = 0;
    std::string cookie;
    char host[MAXATOMLEN] = "";
    in_addr addr{};
};
identity self_node;

// The resolver's canonical name for this machine, cut at the first '.'.
int short_host_name(char *host, size_t size, in_addr *addr, link_failure *why)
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
        why->cause = std::string("Can't resolve host name ") + name;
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

// Sets cnode up as our identity under alive: 0 or -1.
int name_cnode(ei_cnode *cnode, const char *alive)
{
    identity &id = self_node;
    char name[MAXATOMLEN + 40];
    std::snprintf(name, sizeof name, "%s@%s", alive, id.host);
    ei_socket_callbacks *callbacks = framed_transport(id.callbacks);
    return ei_connect_xinit_ussi(cnode, id.host, alive, name, &id.addr, id.cookie.c_str(), 0, callbacks,
                                 sizeof *callbacks, nullptr) < 0
               ? -1
               : 0;
}

// Sets cnode up under "c<number>_<8 random hex digits>", a name no other run is using.
int name_cnode_fresh(ei_cnode *cnode)
{
    uint32_t r;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        return -1;
    char alive[40];
    std::snprintf(alive, sizeof alive, "c%d_%08x", self_node.number, r);
    return name_cnode(cnode, alive);
}

// The port the node listens on when the cluster runs without a port mapper:
// ERL_DIST_PORT's, 0 when unset, -1 when it names no port.
int dist_port()
{
    const char *text = std::getenv("ERL_DIST_PORT");
    if (text == nullptr || *text == '\0')
        return 0;
    char *end;
    errno = 0;
    long port = std::strtol(text, &end, 10);
    return errno != 0 || *end != '\0' || port < 1 || port > 65535 ? -1 : static_cast<int>(port);
}

// The host's address: IPv4 when it has one (nodes on a dual-stack host listen
// there), else IPv6. 0, or -1 with the resolver's reason in *error.
int resolve_host(const char *host, link_setup *s, std::string *error)
{
    int rc = EAI_NONAME;
    for (int family : {AF_INET, AF_INET6}) {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        rc = getaddrinfo(host, nullptr, &hints, &res);
        if (rc == 0 && res != nullptr) {
            std::memcpy(&s->target, res->ai_addr, res->ai_addrlen);
            s->target_len = res->ai_addrlen;
            freeaddrinfo(res);
            return 0;
        }
        if (rc != EAI_NONAME && rc != EAI_NODATA && rc != EAI_ADDRFAMILY)
            break;  // a resolver failure, not a missing family
    }
    *error = gai_strerror(rc);
    return -1;
}

// The node's status answer in the handshake ("ok", "alive", ...), after its
// length (2 bytes on TCP, 4 on TLS); empty when it sent none.
std::string handshake_status(const link_setup &s)
{
    size_t kept = std::min(static_cast<size_t>(s.handshake_bytes), sizeof s.head);
    for (size_t at : {2, 4}) {
        size_t length = at == 2 ? s.head[0] << 8 | s.head[1] : s.head[2] << 8 | s.head[3];
        if (at == 4 && (s.head[0] != 0 || s.head[1] != 0))
            continue;
        if (kept > at && s.head[at] == 's' && length > 1 && at + length <= kept)
            return std::string(reinterpret_cast<const char *>(s.head) + at + 1, length - 1);
    }
    return "";
}

// A node of our name is connected there, or is connecting at the same moment:
// "alive" (its connection is up), "ok_simultaneous" or "nok" (one is being
// set up), or the node closing without a status (another one is pending) or
// right after "ok" (the other one won).
enum name_verdict { NAME_FREE, NAME_MAYBE_TAKEN, NAME_TAKEN };
name_verdict name_taken(const link_setup &s)
{
    if (s.step != STEP_HANDSHAKE || s.timed_out || s.malformed)
        return NAME_FREE;
    std::string status = handshake_status(s);
    if (status == "alive" || status == "nok" || status == "ok_simultaneous")
        return NAME_TAKEN;
    if (s.handshake_bytes == 0 || (status == "ok" && s.handshake_bytes <= 5))
        return NAME_MAYBE_TAKEN;
    return NAME_FREE;
}

// The node's port for the set-up: ERL_DIST_PORT's, or the port mapper's; 0, or
// the code with the failure in *s. When the port mapper has no node of that
// name, the names it has are asked for the explanation now, on a deadline of
// their own.
int node_port(link_setup *s, const char *alive)
{
    s->port = dist_port();
    if (s->port < 0) {
        setup_step_reached(s, STEP_PORT_MAPPER);
        setup_explain(s, "ERL_DIST_PORT names no port (a number from 1 to 65535)");
        return ERL_NO_PORT;
    }
    s->port_from_environment = s->port > 0;
    if (s->port == 0 && (s->port = epmd_port_please(s, alive)) < 0) {
        if (s->error == ENOENT) {
            link_setup ask = *s;
            ask.deadline = clock_ms() + net_setuptime_ms();
            s->names_known = epmd_names(&ask, &s->names) == 0;
        }
        return ERL_NO_PORT;
    }
    return 0;
}

// One try at alive@host under the identity cnode: the descriptor or the code,
// with what happened in *s.
int connect_once(ei_cnode *cnode, const std::string &alive, const std::string &host, link_setup *s)
{
    s->deadline = clock_ms() + net_setuptime_ms();
    s->port_mapper = self_node.port_mapper;
    std::snprintf(s->host, sizeof s->host, "%s", host.c_str());
    setup_step_reached(s, STEP_RESOLVE);
    std::string error;
    if (resolve_host(s->host, s, &error) < 0) {
        setup_failed(s, EHOSTUNREACH);
        std::snprintf(s->explanation, sizeof s->explanation, "host %s cannot be resolved (%s)",
                      escaped(s->host).c_str(), error.c_str());
        return ERL_ERROR;
    }
    if (node_port(s, alive.c_str()) < 0)
        return ERL_NO_PORT;
    set_port(&s->target, s->port);
    cnode->setup_context = s;  // the transport's callbacks keep it until the handshake is complete
    in_addr unused{};          // they connect to s->target
    long long left = s->deadline - clock_ms();
    int fd = ei_xconnect_host_port_tmo(cnode, &unused, s->port, left > 0 ? static_cast<unsigned>(left) : 1);
    cnode->setup_context = nullptr;
    // A connect callback that failed after its TCP connect (a TLS transport's
    // handshake) failed the handshake, not the TCP step.
    if (fd == ERL_CONNECT_FAIL && s->step == STEP_HANDSHAKE)
        return ERL_ERROR;
    if (fd < 0)
        return fd;
    s->step = STEP_DONE;
    return fd;
}

}  // namespace

int node_init(int number, const char *cookie, link_failure *why)
{
    identity &id = self_node;
    int rc = tls_transport(&id.callbacks, why);
    if (rc < 0)
        return rc;
    if (rc == 0)
        id.callbacks = &bounded_tcp;
    // ei reads ERL_DEBUG_DIST itself while initialising and traces on stderr.
    if (ei_init() != 0)
        return -1;
    if (short_host_name(id.host, sizeof id.host, &id.addr, why) < 0)
        return -1;
    id.number = number;
    id.cookie = cookie;
    char alive[32];
    std::snprintf(alive, sizeof alive, "c%d", number);
    return name_cnode(&id.cnode, alive);
}

int link_use_network(ei_socket_callbacks *node, port_mapper_connect_fn *port_mapper)
{
    self_node.callbacks = node;
    self_node.port_mapper = port_mapper;
    std::string alive = ei_thisalivename(&self_node.cnode);  // the name is taken again into the same node
    return name_cnode(&self_node.cnode, alive.c_str());
}

int check_node_name(const char *node_name, link_failure *why)
{
    why->step = STEP_NAME;
    // MAXNODELEN: the longest atom (MAXATOMLEN counts the terminating zero)
    if (std::strlen(node_name) > MAXNODELEN)
        why->cause = "the node name is longer than 255 characters";
    else if (std::strchr(node_name, '@') == nullptr)
        why->cause = "the node name has no '@': name a node as alive@host";
    else
        return 0;
    return ERL_ERROR;
}

int node_connect(const char *node_name, link_failure *why)
{
    if (check_node_name(node_name, why) < 0)
        return ERL_ERROR;
    const char *at = std::strchr(node_name, '@');
    std::string alive(node_name, static_cast<size_t>(at - node_name)), host(at + 1);
    ei_cnode cnode = self_node.cnode;  // our identity, or the fresh one being tried
    for (int tries = 1;; tries++) {
        link_setup s;
        int fd = connect_once(&cnode, alive, host, &s);
        if (fd >= 0) {
            self_node.cnode = cnode;  // the name that connected is ours from now on
            // Calls on this connection come from Self: the descriptor as number, serial 0.
            erlang_pid *self = ei_self(&self_node.cnode);
            self->num = static_cast<unsigned>(fd);
            self->serial = 0;
            return fd;
        }
        name_verdict taken = name_taken(s);
        if (taken == NAME_FREE || tries == NAME_TRIES || name_cnode_fresh(&cnode) < 0) {
            why->step = s.step;
            why->cause = taken == NAME_TAKEN ? "the node is connected to another node of our name (" +
                                                   std::string(ei_thisnodename(&cnode)) +
                                                   ") already: the name is in use there (" +
                                                   std::to_string(tries) + " names tried)"
                                             : setup_cause(s, alive.c_str());
            return fd;
        }
    }
}

int node_close(int fd)
{
    return ei_close_connection(fd);
}

const char *node_this_name()
{
    return ei_thisnodename(&self_node.cnode);
}

void node_self(int fd, erlang_pid *self)
{
    *self = *ei_self(&self_node.cnode);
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
    return ei_rpc_to(&self_node.cnode, fd, const_cast<char *>(module), const_cast<char *>(function), args->buff,
                     args->index);
}

int node_reg_send(int fd, const char *name, const ei_x_buff *term)
{
    return ei_reg_send(&self_node.cnode, fd, const_cast<char *>(name), term->buff, term->index);
}
