// SPDX-License-Identifier: Apache-2.0
// The framing layer: sits between ei and whichever transport a connection uses
// (TCP, the TLS module's, a fuzz harness's). ei reads a packet's length, then
// its body, through the read callback until it has what it asked for; this
// layer reads each packet whole itself, checks it, and only then hands its
// bytes out as ei asks for them. In the handshake a packet's length field must
// fit the step (status, challenge, challenge ack); once the connection is up a
// packet must stay within the bound and hold a control term ei decodes safely
// from its window, and the message term its kind carries. A packet that fails
// ends the connection; why is kept with it: in the set-up while it runs, with
// the connection's descriptor afterwards (after the connection too, for the
// tool's last words).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "transport.h"

namespace {

// ei decodes the control term from the first bytes of a packet, in a window
// of its own of this size (the packet's length field not counted).
enum { EI_CONTROL_WINDOW = 2048 };
// The handshake's packets: the status ('s' and a short word), the challenge
// ('N': flags 8, challenge 4, creation 4, name length 2, the name; the older
// 'n': version 2, flags 4, challenge 4, the name), the challenge ack ('a' and a digest).
enum { STATUS_MAX = 64, CHALLENGE_MIN = 19, OLD_CHALLENGE_MIN = 11, ACK_SIZE = 17 };
enum { CHALLENGE_MAX = CHALLENGE_MIN + MAXNODELEN };
// Beyond ei.h: the version byte before a term, and the unlink of the newer
// protocol ({UNLINK_ID, Id, From, To}, which ei takes as UNLINK).
enum { VERSION_MAGIC_BYTE = 131, ERL_UNLINK_ID = 35 };

// What a control tuple of a kind ei accepts holds after its kind: 'p' a pid,
// 'a' an atom, 't' a trace token, 'i' an integer, 'x' any term (a reason);
// carries: a message term follows the tuple. Every kind not here is refused
// (NODE_LINK, UNLINK_ID_ACK, and every kind ei would pass on undecoded).
struct control_kind {
    long kind;
    const char *elements;
    bool carries;
};
const control_kind KINDS[] = {
    {ERL_LINK, "pp", false},         {ERL_SEND, "ap", true},           {ERL_EXIT, "ppx", false},
    {ERL_UNLINK, "pp", false},       {ERL_REG_SEND, "paa", true},      {ERL_GROUP_LEADER, "pp", false},
    {ERL_EXIT2, "ppx", false},       {ERL_SEND_TT, "apt", true},       {ERL_EXIT_TT, "pptx", false},
    {ERL_REG_SEND_TT, "paat", true}, {ERL_EXIT2_TT, "pptx", false},    {ERL_UNLINK_ID, "ipp", false},
};

// One connection: the transport's own context, and the packet being read.
struct frame_conn {
    ei_socket_callbacks *inner = nullptr;
    void *ctx = nullptr;
    link_setup *setup = nullptr;  // until the handshake is complete
    bool up = false;              // the handshake is complete
    int handshake_packets = 0;    // handshake packets accepted so far
    std::vector<char> packet;     // its length field, then its body (kept: at most FRAME_BOUND + 4)
    size_t have = 0;              // bytes of it read
    size_t need = 0;              // its whole size once the length is known, else 0
    size_t served = 0;            // bytes of an accepted packet handed to ei
    bool ready = false;           // the packet is accepted: ei takes it
    bool broken = false;          // a packet was refused: nothing more is read
};

// The transport connections are made on from now on.
ei_socket_callbacks *current_inner = &bounded_tcp;

// Why nodes were dropped after their handshake, in the order found: the
// descriptor, whether its connection is still the one on it, the reason.
struct dropped_connection {
    int fd;
    bool current;
    std::string reason;
};
std::vector<dropped_connection> &dropped()
{
    static std::vector<dropped_connection> reasons;
    return reasons;
}

frame_conn *conn_of(void *ctx)
{
    return static_cast<frame_conn *>(ctx);
}

int descriptor(const frame_conn *c)
{
    int fd = -1;
    return c->inner->get_fd(c->ctx, &fd) == 0 ? fd : -1;
}

// Refuses what the node sent: the reason goes with the connection. EBADMSG.
int refuse(frame_conn *c, const std::string &what)
{
    c->broken = true;
    std::string reason = "the node sent a malformed message (" + what + ")";
    if (c->setup != nullptr) {
        if (c->setup->explanation[0] == '\0')  // the transport's own explanation stays
            setup_explain(c->setup, reason.c_str());
        c->setup->malformed = true;
    } else {
        int fd = descriptor(c);
        if (fd >= 0)
            dropped().push_back({fd, true, reason});
    }
    return EBADMSG;
}

unsigned long get_be(const char *p, size_t n)
{
    unsigned long v = 0;
    for (size_t i = 0; i < n; i++)
        v = v << 8 | static_cast<unsigned char>(p[i]);
    return v;
}

// ---- The handshake -------------------------------------------------------

// A handshake packet's length against what its step allows: "" or what is wrong.
std::string handshake_length_refused(int step, unsigned long length)
{
    if (length == 0)
        return "an empty handshake packet";
    std::string n = std::to_string(length);
    switch (step) {
    case 0: return length <= STATUS_MAX ? "" : "a handshake status of " + n + " bytes";
    case 1:
        return length >= OLD_CHALLENGE_MIN && length <= CHALLENGE_MAX ? "" : "a handshake challenge of " + n + " bytes";
    case 2: return length == ACK_SIZE ? "" : "a challenge acknowledgement of " + n + " bytes, not 17";
    default: return "a handshake packet after the handshake's last";
    }
}

// A whole handshake packet's body: "" or what is wrong.
std::string handshake_refused(int step, const char *body, size_t length)
{
    switch (step) {
    case 0: return body[0] == 's' ? "" : "a handshake status without its 's'";
    case 1:
        if (body[0] == 'N') {
            if (length < CHALLENGE_MIN)
                return "a handshake challenge of " + std::to_string(length) + " bytes";
            unsigned long name = get_be(body + CHALLENGE_MIN - 2, 2);
            return CHALLENGE_MIN + name <= length ? "" : "a handshake challenge whose name runs past the packet";
        }
        return body[0] == 'n' ? "" : "a handshake challenge without its 'N'";
    default: return body[0] == 'a' ? "" : "a challenge acknowledgement without its 'a'";
    }
}

// ---- Packets once the connection is up -------------------------------------

// One element of a control tuple at *index, of type t, ending within the
// window (a reason: within the packet's length).
bool element_fits(const char *p, int *index, int window, int length, char t)
{
    int end = term_end(p, *index, t == 'x' ? length : window);
    if (end < 0)
        return false;
    int i = *index, type = term_type(p, i);
    char atom[MAXATOMLEN_UTF8];
    erlang_pid pid;
    erlang_trace token;
    bool ok = true;
    switch (t) {
    case 'p': ok = ei_decode_pid(p, &i, &pid) == 0 && i == end; break;
    case 'a': ok = ei_decode_atom_as(p, &i, atom, sizeof atom, ERLANG_UTF8, nullptr, nullptr) == 0 && i == end; break;
    case 't': ok = ei_decode_trace(p, &i, &token) == 0 && i == end; break;
    case 'i': ok = type == ERL_SMALL_INTEGER_EXT || type == ERL_INTEGER_EXT || type == ERL_SMALL_BIG_EXT; break;
    default: break;
    }
    *index = end;
    return ok;
}

const char *type_name(char t)
{
    switch (t) {
    case 'p': return "a pid";
    case 'a': return "an atom";
    case 't': return "a trace token";
    default: return "an integer";
    }
}

// The control tuple from index 2 on (after the pass-through and version
// bytes) against its kind's row: "" with *end past it, or what is wrong.
std::string control_refused(const char *p, int length, int *end, const control_kind **row)
{
    int window = std::min(length, static_cast<int>(EI_CONTROL_WINDOW));
    *end = term_end(p, 2, length);
    if (*end < 0)
        return "a control message cut short, or not a term";
    int index = 2, arity;
    long kind;
    if (ei_decode_tuple_header(p, &index, &arity) < 0 || index > window || arity < 1 ||
        term_end(p, index, window) < 0 || ei_decode_long(p, &index, &kind) < 0)
        return "a control message that is not a tuple led by its kind";
    *row = std::find_if(std::begin(KINDS), std::end(KINDS), [kind](const control_kind &k) { return k.kind == kind; });
    if (*row == std::end(KINDS))
        return "a control message of kind " + std::to_string(kind) + ", which a C node does not take";
    size_t elements = std::strlen((*row)->elements);
    if (static_cast<size_t>(arity) != elements + 1)
        return "a control message of kind " + std::to_string(kind) + " with " + std::to_string(arity) +
               " elements, not " + std::to_string(elements + 1);
    for (size_t e = 0; e < elements; e++) {
        char t = (*row)->elements[e];
        if (!element_fits(p, &index, window, length, t))
            return "a control message of kind " + std::to_string(kind) + " whose element " + std::to_string(e + 2) +
                   (t == 'x' ? " is not a term" : " is not " + std::string(type_name(t)) + " within the first " +
                                                      std::to_string(EI_CONTROL_WINDOW) + " bytes");
    }
    return "";
}

// A whole packet's body: "" or what is wrong.
std::string packet_refused(const char *p, size_t size)
{
    int length = static_cast<int>(size);
    if (p[0] != ERL_PASS_THROUGH)
        return "a packet without the pass-through byte";
    if (length < 2 || static_cast<unsigned char>(p[1]) != VERSION_MAGIC_BYTE)
        return "a control message without its version byte";
    int end;
    const control_kind *row = nullptr;
    std::string wrong = control_refused(p, length, &end, &row);
    if (!wrong.empty() || !row->carries)
        return wrong;
    if (end >= length || static_cast<unsigned char>(p[end]) != VERSION_MAGIC_BYTE || term_end(p, end + 1, length) < 0)
        return "a message cut short, or not a term";
    return "";
}

// ---- Reading whole packets ---------------------------------------------------

// The packet's length field is in: "" or what is wrong with it.
std::string length_refused(frame_conn *c, size_t header)
{
    unsigned long length = get_be(c->packet.data(), header);
    if (!c->up)
        return handshake_length_refused(c->handshake_packets, length);
    if (length > FRAME_BOUND)
        return "a packet of " + std::to_string(length) + " bytes, over the bound of " + std::to_string(FRAME_BOUND);
    return "";
}

// Reads the rest of the current packet through the transport and checks it:
// 0 with c->ready (or, the node having closed, without), or an error (the
// bytes read so far stay for the next call after a wait that ran out).
int read_packet(frame_conn *c, unsigned tmo)
{
    int header_size = 4;
    if (!c->up && c->inner->handshake_packet_header_size(c->ctx, &header_size) != 0)
        return EIO;
    size_t header = static_cast<size_t>(header_size == 2 ? 2 : 4);
    while (!c->ready) {
        size_t target = c->need != 0 ? c->need : header;
        if (c->packet.size() < target)
            c->packet.resize(target);
        ssize_t n = static_cast<ssize_t>(target - c->have);
        int err = c->inner->read(c->ctx, c->packet.data() + c->have, &n, tmo);
        if (err != 0)
            return err;
        if (n <= 0 || static_cast<size_t>(n) > target - c->have)
            return 0;  // the node closed: ei sees the end of the stream
        c->have += static_cast<size_t>(n);
        if (c->need == 0 && c->have == header) {
            std::string wrong = length_refused(c, header);
            if (!wrong.empty())
                return refuse(c, wrong);
            c->need = header + get_be(c->packet.data(), header);
        }
        if (c->need != 0 && c->have == c->need) {
            const char *body = c->packet.data() + header;
            size_t size = c->need - header;
            std::string wrong = !c->up ? handshake_refused(c->handshake_packets, body, size)
                                       : size > 0 ? packet_refused(body, size) : "";
            if (!wrong.empty())
                return refuse(c, wrong);
            c->ready = true;
            c->handshake_packets += c->up ? 0 : 1;
        }
    }
    return 0;
}

// ---- The callbacks -------------------------------------------------------------

int f_socket(void **ctx, void *setup_ctx)
{
    auto c = std::make_unique<frame_conn>();
    c->inner = current_inner;
    c->setup = static_cast<link_setup *>(setup_ctx);
    int err = c->inner->socket(&c->ctx, setup_ctx);
    if (err != 0)
        return err;
    *ctx = c.release();
    return 0;
}

int f_close(void *ctx)
{
    std::unique_ptr<frame_conn> c(conn_of(ctx));
    return c->inner->close(c->ctx);
}

int f_listen(void *ctx, void *addr, int *len, int backlog)
{
    return conn_of(ctx)->inner->listen(conn_of(ctx)->ctx, addr, len, backlog);
}

int f_accept(void **, void *, int *, unsigned)
{
    return ENOTSUP;  // a tool never accepts
}

int f_connect(void *ctx, void *addr, int len, unsigned tmo)
{
    frame_conn *c = conn_of(ctx);
    int err = c->inner->connect(c->ctx, addr, len, tmo);
    if (err != 0)
        return err;
    int fd = descriptor(c);  // a new connection on it: an earlier one's reason stays, as that one's
    for (dropped_connection &d : dropped())
        d.current = d.current && d.fd != fd;
    return err;
}

int f_writev(void *ctx, const void *iov, int iovcnt, ssize_t *len, unsigned tmo)
{
    if (iovcnt < 0)
        return EINVAL;
    return conn_of(ctx)->inner->writev(conn_of(ctx)->ctx, iov, iovcnt, len, tmo);
}

int f_write(void *ctx, const char *buf, ssize_t *len, unsigned tmo)
{
    if (*len < 0)
        return EINVAL;
    return conn_of(ctx)->inner->write(conn_of(ctx)->ctx, buf, len, tmo);
}

// Hands out the accepted packet's bytes as ei asks for them, reading the next
// packet whole when none is left. A count below zero or above a whole packet
// comes from no sound caller: refused.
int f_read(void *ctx, char *buf, ssize_t *len, unsigned tmo)
{
    frame_conn *c = conn_of(ctx);
    if (*len < 0 || *len > static_cast<ssize_t>(FRAME_BOUND) + 4)
        return EINVAL;
    if (c->broken)
        return EBADMSG;
    if (*len == 0)
        return 0;
    if (!c->ready) {
        int err = read_packet(c, tmo);
        if (err != 0 || !c->ready) {
            *len = 0;
            return err;
        }
    }
    size_t n = std::min(static_cast<size_t>(*len), c->have - c->served);
    std::memcpy(buf, c->packet.data() + c->served, n);
    c->served += n;
    if (c->served == c->have) {  // the buffer stays for the next packet: within the bound
        c->ready = false;
        c->have = c->need = c->served = 0;
    }
    *len = static_cast<ssize_t>(n);
    return 0;
}

int f_header_size(void *ctx, int *size)
{
    return conn_of(ctx)->inner->handshake_packet_header_size(conn_of(ctx)->ctx, size);
}

int f_connect_complete(void *ctx)
{
    frame_conn *c = conn_of(ctx);
    c->up = true;
    c->setup = nullptr;
    return c->inner->connect_handshake_complete(c->ctx);
}

int f_accept_complete(void *ctx)
{
    return conn_of(ctx)->inner->accept_handshake_complete(conn_of(ctx)->ctx);
}

int f_get_fd(void *ctx, int *fd)
{
    return conn_of(ctx)->inner->get_fd(conn_of(ctx)->ctx, fd);
}

ei_socket_callbacks framed = {
    EI_SCLBK_FLG_FULL_IMPL, f_socket, f_close, f_listen, f_accept, f_connect, f_writev,
    f_write, f_read, f_header_size, f_connect_complete, f_accept_complete, f_get_fd,
};

}  // namespace

ei_socket_callbacks *framed_transport(ei_socket_callbacks *inner)
{
    current_inner = inner;
    framed.flags = inner->flags;
    return &framed;
}

std::string node_malformed(int fd)
{
    for (const dropped_connection &d : dropped())
        if (d.current && d.fd == fd)
            return d.reason;
    return "";
}

std::vector<std::string> node_malformed_all()
{
    std::vector<std::string> all;
    for (const dropped_connection &d : dropped())
        all.push_back(d.reason);
    return all;
}
