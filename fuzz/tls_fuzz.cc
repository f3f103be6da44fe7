// SPDX-License-Identifier: Apache-2.0
// The TLS module's connections on any bytes from the node. The tools' side is
// the module's own, started through its entry as a tool starts it: its settings
// from an optfile, its context, ei's callbacks over it, with a link table
// (tls_module.h) whose socket is one end of a loopback TCP pair. The node's side is an OpenSSL server on the other end,
// driven from the fuzzer's bytes whenever the tools wait for it: it completes a
// real handshake (certificates made when the target starts, by the tests' own
// scripts/tls_pki.sh) or answers it with an alert or raw bytes, then sends
// application data, alerts and raw records, and hangs up.
//
// Input: byte 0 picks the tools' settings (low three bits: one of the optfiles
// below), byte 1 the node's side (bits 0-2: its certificate; bits 3-4: its
// answer to the handshake; bit 5: TLS 1.2 only), byte 2 the alert it answers
// with; then one step a byte (low three bits: what; the rest, or the bytes
// after, how much), until the bytes run out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "message.h"
#include "module.h"

namespace {

// The tools' optfiles (CERTS: the test PKI): mutual TLS, a CRL check, a key
// in the old PEM encryption, no certificate of their own, no check of the
// node's, and three the start refuses.
const char *const settings[] = {
    "{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, {cacertfile, \"CERTS/ca.pem\"}",
    "{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, {cacertfile, \"CERTS/ca.pem\"}, "
    "{crl_check, peer}, {crl_cache, {ssl_crl_hash_dir, {internal, [{dir, \"CERTS/crl\"}]}}}",
    "{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client_pw_legacy.key\"}, {password, \"tlspass\"}, "
    "{cacertfile, \"CERTS/ca.pem\"}",
    "{cacertfile, \"CERTS/ca.pem\"}",
    "{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, {verify, verify_none}",
    "{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client_pw.key\"}, {password, \"wrong\"}, "
    "{cacertfile, \"CERTS/ca.pem\"}",
    "{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, {cacertfile, \"CERTS/none.pem\"}",
    "{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, {cacertfile, \"CERTS/ca.pem\"}, "
    "{crl_check, best_effort}, {crl_cache, {ssl_crl_hash_dir, {internal, [{dir, \"CERTS/crl_missing\"}]}}}",
};

// The certificates the node may show: the right one, one for another host, an
// expired one, one from a CA the tools do not trust, a revoked one.
const char *const node_certs[] = {"node", "wrong_host", "expired", "other_client", "revoked", "node", "node", "node"};
enum answer { REAL, ALERT, RAW, REFUSE_CLIENT };  // REFUSE_CLIENT: it trusts another CA for the tools

struct server_ctx_free {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
std::string pki;
std::unique_ptr<SSL_CTX, server_ctx_free> node_ctx[8][2];  // [certificate][trusts ca / other_ca]
int listener = -1;
ei_socket_callbacks *callbacks;  // the module's, from its entry
int started = -1;  // the settings it was started with

// The fuzzer's bytes, read from the front.
struct script {
    const uint8_t *p;
    size_t left;
    int byte() { return left > 0 ? (left--, *p++) : -1; }
    std::string take(size_t n)
    {
        n = std::min(n, left);
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n, left -= n;
        return s;
    }
};

// The node: its end of the pair, its TLS, what it has still to answer.
struct node_side {
    int fd = -1;
    std::unique_ptr<SSL, void (*)(SSL *)> ssl{nullptr, SSL_free};
    answer how = REAL;
    std::string answer_bytes;  // ALERT, RAW: sent once the tools have spoken
    bool up = false, failed = false, answered = false;
    std::string received, sent;  // application data either way
} node;

void node_stop();

// Moves the node on by whatever it can do without waiting.
void pump()
{
    if (node.fd < 0)
        return;
    if (node.how != REAL && node.how != REFUSE_CLIENT) {
        char scratch[4096];
        if (recv(node.fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0 || node.answered)
            return;
        node.answered = true;
        if (node.answer_bytes.empty())
            node_stop();
        else
            (void)!send(node.fd, node.answer_bytes.data(), node.answer_bytes.size(), MSG_NOSIGNAL);
        return;
    }
    if (!node.up && !node.failed) {
        int rc = SSL_accept(node.ssl.get());
        node.up = rc == 1;
        node.failed = rc <= 0 && SSL_get_error(node.ssl.get(), rc) != SSL_ERROR_WANT_READ;
    }
    while (node.up) {
        char buf[4096];
        size_t n = 0;
        if (SSL_read_ex(node.ssl.get(), buf, sizeof buf, &n) != 1)
            break;
        node.received.append(buf, n);
    }
    ERR_clear_error();
}

// The link table: the tools' waits move the node on, and never sleep.
long long clock_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int wait_fd(link_setup *s, int fd, short events, unsigned)
{
    pump();
    pollfd p = {fd, events, 0};
    if (poll(&p, 1, 0) == 1)
        return 0;
    if (s != nullptr)
        s->timed_out = true;
    return ETIMEDOUT;
}

int open_pair(const sockaddr *)
{
    sockaddr_in at{};
    socklen_t len = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr *>(&at), &len);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&at), len) != 0)
        std::abort();
    node.fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    // What the node sends is there at once: a wait that finds nothing means nothing comes.
    int one = 1;
    FUZZ_CHECK(node.fd >= 0 && setsockopt(node.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0);
    return fd;
}

int connected(link_setup *, int, const sockaddr *, socklen_t, unsigned)
{
    return 0;
}

int tuned(int)
{
    return 0;
}

const tls_link fuzz_link = {
    TLS_LINK_VERSION, sizeof(tls_link), sizeof(link_setup), 5000, 60000, clock_ms, wait_fd, open_pair, connected,
    tuned,
};

std::unique_ptr<SSL_CTX, server_ctx_free> server_ctx(const char *cert, const char *ca)
{
    std::unique_ptr<SSL_CTX, server_ctx_free> c(SSL_CTX_new(TLS_server_method()));
    std::string base = pki + "/" + cert;
    FUZZ_CHECK(SSL_CTX_use_certificate_chain_file(c.get(), (base + ".pem").c_str()) == 1);
    FUZZ_CHECK(SSL_CTX_use_PrivateKey_file(c.get(), (base + ".key").c_str(), SSL_FILETYPE_PEM) == 1);
    FUZZ_CHECK(SSL_CTX_load_verify_locations(c.get(), (pki + "/" + ca + ".pem").c_str(), nullptr) == 1);
    SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return c;
}

// The node's side for this input, and its answer to the handshake.
void node_start(script *in)
{
    int how = in->byte(), alert = in->byte();
    how = how < 0 ? 0 : how;
    node = node_side{};
    node.how = static_cast<answer>((how >> 3) & 3);
    if (node.how == ALERT)
        node.answer_bytes = std::string("\x15\x03\x03\x00\x02\x02", 6) + static_cast<char>(alert < 0 ? 40 : alert);
    else if (node.how == RAW)
        node.answer_bytes = in->take(static_cast<size_t>(std::max(in->byte(), 0)));  // none: it hangs up
    int trusts_other = node.how == REFUSE_CLIENT ? 1 : 0;
    node.ssl.reset(SSL_new(node_ctx[how & 7][trusts_other].get()));
    if (how & 32)
        SSL_set_max_proto_version(node.ssl.get(), TLS1_2_VERSION);
}

// The module started with the settings the input picks, as a tool starts it:
// 1 with the callbacks set, or -1 when they are refused.
int tools_start(int which)
{
    if (which == started)
        return 1;
    std::string text = std::string("[{client, [") + settings[which] + "]}].\n";
    for (size_t at; (at = text.find("CERTS")) != std::string::npos;)
        text.replace(at, 5, pki);
    std::string optfile = pki + "/tools.conf";
    FILE *f = std::fopen(optfile.c_str(), "w");
    FUZZ_CHECK(f != nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    setenv("NODETOOLS_SSL_DIST_OPTFILE", optfile.c_str(), 1);
    tls_start out;
    int rc = nodetools_tls_start(&fuzz_link, &out);
    // A refusal names the file, in one line; a start gives the callbacks.
    FUZZ_CHECK(rc == 1 ? out.callbacks != nullptr
                       : rc == -1 && optfile.compare(0, optfile.size(), out.error, optfile.size()) == 0 &&
                             std::strchr(out.error, '\n') == nullptr);
    callbacks = out.callbacks;
    started = rc == 1 ? which : -1;
    return rc;
}

void node_stop()
{
    if (node.fd >= 0) {
        linger now = {1, 0};  // a reset: no TIME_WAIT left by a million connections
        setsockopt(node.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(node.fd);
    }
    node.fd = -1;
    node.up = false;
    node.ssl.reset();
}

// A read of the tools' side, of a count the step picks: one refused (negative,
// or more than ei could ask for), or up to 4096 bytes into a buffer of that
// size; what it gets is what the node sent, in order.
void tool_read(void *conn, script *in, int step)
{
    int hi = in->byte(), lo = in->byte();
    ssize_t count = static_cast<int16_t>(((hi < 0 ? 0 : hi) << 8) | (lo < 0 ? 0 : lo));
    unsigned tmo = (step & 0x40) ? 0 : EI_SCLBK_INF_TMO;
    if (step & 0x80) {
        count = count < 0 ? count : static_cast<ssize_t>(INT_MAX) + 1 + count;
        char small[16];
        ssize_t len = count;
        FUZZ_CHECK(callbacks->read(conn, small, &len, tmo) == EINVAL);
        return;
    }
    count = (count < 0 ? -count : count) % 4097;
    std::vector<char> buf(static_cast<size_t>(count));
    ssize_t len = count;
    int rc = callbacks->read(conn, buf.data(), &len, tmo);
    if (rc == 0 && count > 0) {
        FUZZ_CHECK(len >= 0 && len <= count);
        FUZZ_CHECK(node.sent.compare(0, static_cast<size_t>(len), buf.data(), static_cast<size_t>(len)) == 0);
        node.sent.erase(0, static_cast<size_t>(len));
    }
}

// A write of the tools' side, whole or as ei's header and payload; bit 7 of
// the step pads the payload past a record's size.
void tool_write(void *conn, script *in, int step, std::string *written)
{
    std::string head = in->take(static_cast<size_t>((step >> 3) & 15));
    std::string body = in->take(static_cast<size_t>(std::max(in->byte(), 0)));
    if (step & 0x80)
        body.resize(20000, 'x');
    ssize_t len = static_cast<ssize_t>(head.size() + body.size());
    std::string all = head + body;
    int rc;
    if (step & 1) {
        iovec v[2] = {{&head[0], head.size()}, {&body[0], body.size()}};
        rc = callbacks->writev(conn, v, 2, &len, EI_SCLBK_INF_TMO);
    } else {
        rc = callbacks->write(conn, all.data(), &len, EI_SCLBK_INF_TMO);
    }
    if (rc == 0) {
        FUZZ_CHECK(len >= 0 && static_cast<size_t>(len) <= all.size());
        written->append(all, 0, static_cast<size_t>(len));
    }
}

// The end of the distribution handshake, as ei reports it.
void handshake_complete(void *conn)
{
    int size = 0, fd = -1;
    FUZZ_CHECK(callbacks->handshake_packet_header_size(conn, &size) == 0 && size == 4);
    FUZZ_CHECK(callbacks->get_fd(conn, &fd) == 0 && fd >= 0);
    callbacks->connect_handshake_complete(conn);
}

// One step of the node or the tools.
void step(void *conn, script *in, int what, std::string *written)
{
    switch (what & 7) {
    case 0: {  // the node sends application data
        std::string data = in->take(static_cast<size_t>(in->byte() + 1));
        size_t n = 0;
        if (node.up && SSL_write_ex(node.ssl.get(), data.data(), data.size(), &n) == 1)
            node.sent.append(data, 0, n);
        ERR_clear_error();
        break;
    }
    case 1: tool_read(conn, in, what); break;
    case 2: tool_write(conn, in, what, written); break;
    case 3: tool_write(conn, in, what, written); break;
    case 4:  // close_notify
        if (node.up)
            SSL_shutdown(node.ssl.get());
        ERR_clear_error();
        break;
    case 5: {  // raw bytes in the middle of the records
        std::string raw = in->take(static_cast<size_t>(in->byte() + 1));
        if (node.fd >= 0)
            (void)!send(node.fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        node.up = false;  // its records are no longer the tools'
        break;
    }
    case 6: node_stop(); break;  // the node hangs up
    case 7: handshake_complete(conn); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/tls_fuzz.XXXXXX";
    FUZZ_CHECK(mkdtemp(dir) != nullptr);
    pki = dir;
    std::string make = std::string("bash '" TLS_PKI_SCRIPT "' ") + pki + " localhost >/dev/null";
    FUZZ_CHECK(std::system(make.c_str()) == 0);
    std::atexit([] { (void)!std::system(("rm -rf '" + pki + "'").c_str()); });
    for (int c = 0; c < 8; c++)
        for (int t = 0; t < 2; t++)
            node_ctx[c][t] = server_ctx(node_certs[c], t ? "other_ca" : "ca");
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0 && listen(listener, 4) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    script in = {data, size};
    if (tools_start(std::max(in.byte(), 0) & 7) < 0)
        return 0;
    node_start(&in);
    ei_socket_callbacks *cb = callbacks;
    link_setup setup;
    std::snprintf(setup.host, sizeof setup.host, "localhost");
    void *conn = nullptr;
    FUZZ_CHECK(cb->socket(&conn, &setup) == 0);
    SSL_set_fd(node.ssl.get(), node.fd);
    int rc = cb->connect(conn, nullptr, 0, 5000);
    if (rc != 0) {
        // The tools' side says why it gave up, in one line.
        FUZZ_CHECK(setup.error != 0 && std::strchr(setup.explanation, '\n') == nullptr);
    } else {
        pump();  // the node reads the end of the tools' handshake
        std::string written;
        for (int what; (what = in.byte()) >= 0;)
            step(conn, &in, what, &written);
        pump();
        FUZZ_CHECK(written.compare(0, node.received.size(), node.received) == 0);
    }
    node_stop();
    cb->close(conn);
    return 0;
}
