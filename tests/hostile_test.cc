// SPDX-License-Identifier: Apache-2.0
// A hostile node: messages over the receive buffers' bounds, floods of the
// message kinds a wait passes over, binaries before announcements,
// acknowledgements from strangers, messages in place of the rex reply; and
// packets no node sends, from a peer the test plays itself. Each run ends as
// the tool's documented behaviour says.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// One run: behaviours {module, function, fun}, the command line ("$NODE",
// "$FILE": 1 MiB), and how it must end.
struct hostile_case {
    const char *what;
    node_script script;
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string out, err;
};

std::string fun(const std::string &body)
{
    return "fun(Args) -> " + body + " end.";
}

// A sender announced by get_log's reply that plays body (S: the tool's pid)
// and then waits until the tool has gone.
std::string sender(const std::string &body)
{
    return "fun([S | _]) -> spawn(fun() -> " + body + ", receive after infinity -> ok end end) end.";
}

const char SPEC[] = "fun(_) -> {ok, spec} end.";
const char SELF_MASTER[] = "fun(_) -> node() end.";

// Every text of a reply series sent to the tool, then the atom that ends it.
std::string series(const std::string &body)
{
    return "fun([P | _]) -> " + body + " end.";
}

const std::vector<hostile_case> &cases()
{
    const std::string a32755(32755, 'a'), a32749(32749, 'a'), a32762(32762, 'a');
    static const std::vector<hostile_case> table = {
        // The 32768-byte bound of remote call replies and reply series: the
        // message with its version byte fits exactly, one byte more does not.
        {"rpc reply of 32768 bytes", {{"oam", "list_logs", fun("binary:copy(<<$a>>, 32755)")}},
         "recview", {"-l", "$NODE"}, 0, a32755, ""},
        {"rpc reply of 32769 bytes", {{"oam", "list_logs", fun("binary:copy(<<$a>>, 32756)")}},
         "recview", {"-l", "$NODE"}, 1, "", "$NODE: Remote call failed\n"},
        {"rpc reply far over the bound", {{"hook", "x_lookup", fun("lists:duplicate(40000, $v)")}},
         "mapadm", {"-l", "tab", "key", "$NODE"}, 1, "", "mapadm: No responce in rpc\n"},
        {"master query reply over the bound", {{"oam", "get_load_node", fun("lists:duplicate(40000, $v)")}},
         "cfgpush", {"-r", "$FILE", "$NODE"}, 1, "", ""},
        {"call_expect reply of 32768 bytes", {{"oam", "initialize_system", fun("[binary:copy(<<$a>>, 32749)]")}},
         "nodejoin", {"-i", "$NODE"}, 1, "", a32749 + "\nUnable to initialize system (-5)\n"},
        {"call_expect reply of 32769 bytes", {{"oam", "initialize_system", fun("[binary:copy(<<$a>>, 32750)]")}},
         "nodejoin", {"-i", "$NODE"}, 1, "", "Unable to initialize system (-1)\n"},
        {"series message of 32768 bytes",
         {{"hook_process", "message", series("P ! binary:copy(<<$a>>, 32762), P ! done")}},
         "mapadm", {"-s", "tab", "$NODE"}, 0, a32762 + "\n", ""},
        {"series message of 32769 bytes",
         {{"hook_process", "message", series("P ! \"first\", P ! binary:copy(<<$a>>, 32763), P ! done")}},
         "mapadm", {"-s", "tab", "$NODE"}, 1, "first\n", ""},
        {"upload acknowledgement over the bound",
         {{"oam", "get_load_node", SELF_MASTER},
          {"oam", "load_distribute_init",
           "fun([S, _, _]) -> upload_fixture:start(S, [{answer, fun(_, _) -> [{send, binary:copy(<<$k>>, 40000)}] "
           "end}]) end."}},
         "cfgpush", {"-r", "$FILE", "$NODE"}, 255, "", "$FILE: Couldn't load file\n"},
        // The 262144-byte bound of a download.
        {"download chunk of 1 MiB",
         {{"oam", "mk_log_search", SPEC},
          {"oam", "get_log", sender("receive cont -> S ! <<\"before\\n\">> end,"
                                    " receive cont -> S ! binary:copy(<<$x>>, 1 bsl 20) end")}},
         "recview", {"-t", "traffic", "$NODE"}, 1, "before\n",
         "Could not read data from the node\nCould not retreive log: traffic\n"},
        {"download: exit signal with a reason over the bound",
         {{"oam", "mk_log_search", SPEC},
          {"oam", "get_log", sender("receive cont -> exit(S, binary:copy(<<$r>>, 300000)) end")}},
         "recview", {"-t", "traffic", "$NODE"}, 1, "",
         "Could not read data from the node\nCould not retreive log: traffic\n"},

        // Floods of passed-over kinds while the tool waits.
        {"download amid a flood of ignored kinds",
         {{"oam", "mk_log_search", SPEC},
          {"oam", "get_log",
           sender("hostile_fixture:flood(S, [link, reg_send, exit2, group_leader], 300),"
                  " receive cont -> S ! <<\"a\">> end, hostile_fixture:flood(S, [exit2, link], 50),"
                  " receive cont -> S ! <<\"b\">> end, receive cont -> S ! done end")}},
         "recview", {"-t", "traffic", "$NODE"}, 0, "ab", ""},
        {"reply series amid a flood of links",
         {{"hook_process", "message",
           series("P ! \"one\", hostile_fixture:linkers(P, 300), P ! \"two\", P ! done")}},
         "mapadm", {"-s", "tab", "$NODE"}, 0, "one\ntwo\n", ""},
        // A series passes over links only: every other kind ends it silently.
        {"reply series: an unlink",
         {{"hook_process", "message", series("P ! \"one\", link(P), unlink(P), P ! \"two\", P ! done")}},
         "mapadm", {"-s", "tab", "$NODE"}, 1, "one\n", ""},
        {"reply series: a send to a registered name",
         {{"hook_process", "message", series("P ! \"one\", hostile_fixture:flood(P, [reg_send], 1), P ! done")}},
         "mapadm", {"-H", "$NODE"}, 1, "one\n", ""},
        {"reply series: a group leader message",
         {{"hook_process", "message", series("P ! \"one\", hostile_fixture:flood(P, [group_leader], 1), P ! done")}},
         "mapadm", {"-H", "$NODE"}, 1, "one\n", ""},
        {"listing: an exit signal of the second form",
         {{"hook_process", "message", series("P ! <<\"one\">>, exit(P, normal), P ! done")}},
         "mapadm", {"-L", "tab", "$NODE"}, 1, "one\n", ""},

        // Messages before or in place of what the tool waits for.
        {"binary before the announcement",
         {{"oam", "mk_log_search", SPEC},
          {"oam", "get_log", "fun([S | _]) -> S ! <<\"early\">>, spawn(fun() -> receive after infinity -> ok end end) "
                             "end."}},
         "recview", {"-t", "traffic", "$NODE"}, 1, "", "Could not retreive log: traffic\n"},
        {"rpc: a message that is not a tuple before the reply",
         {{"oam", "list_logs", fun("hostile_fixture:to_tool(hello), \"logs\"")}},
         "recview", {"-l", "$NODE"}, 1, "", "$NODE: Remote call failed\n"},
        {"rpc: a tuple without a second element before the reply",
         {{"hook", "x_lookup", fun("hostile_fixture:to_tool({rex}), \"value\"")}},
         "mapadm", {"-l", "tab", "key", "$NODE"}, 1, "", "mapadm: No responce in rpc\n"},
        {"master query: a message that is not a tuple before the reply",
         {{"oam", "get_load_node", fun("hostile_fixture:to_tool(hello), node()")}},
         "cfgpush", {"-r", "$FILE", "$NODE"}, 1, "", ""},
        {"call_expect: a message that is not a tuple before the reply",
         {{"oam", "initialize_system", fun("hostile_fixture:to_tool(hello), ok")}},
         "nodejoin", {"-i", "$NODE"}, 1, "", "Unable to initialize system (-4)\n"},
        {"upload: a message that is not a tuple before the reply",
         {{"oam", "get_load_node", SELF_MASTER},
          {"oam", "load_distribute_init",
           "fun([S, _, _]) -> upload_fixture:start(S, [{reply, fun(R) -> S ! hello, {\"ready\", R} end}]) end."}},
         "cfgpush", {"-r", "$FILE", "$NODE"}, 255, "", "$FILE: Couldn't load file\n"},
    };
    return table;
}

class Hostile : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        file = temp_path("data");
        write_file(file, pattern(1 << 20));
        node = std::make_unique<erl_node>("ho");
        node->eval("mapadm_fixture:start_hook().");
    }
    static void TearDownTestSuite() { node.reset(); }

    static std::string subst(const std::string &s)
    {
        return replace_all(replace_all(s, "$NODE", node->name()), "$FILE", file);
    }

    static std::string file;
    static std::unique_ptr<erl_node> node;
};
std::string Hostile::file;
std::unique_ptr<erl_node> Hostile::node;

TEST_F(Hostile, EachEndsAsDocumented)
{
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.what);
        run_row(*node, c.script, c.tool, c.args, c.status, c.out, c.err, subst);
    }
}

// Any atom from anyone acknowledges a chunk: with a stranger's three extra
// acknowledgements the tool runs ahead of the receiver, which still gets every
// byte in order, and the upload completes with the receiver's normal exit.
TEST_F(Hostile, StrangersAcknowledgingAnUpload)
{
    std::string out = temp_path("received");
    node->reset();
    node->on("oam", "get_load_node", SELF_MASTER);
    node->on("oam", "load_distribute_init",
             "fun([S, _, _]) -> hostile_fixture:stranger_acks(S, \"" + out + "\", 3) end.");
    tool_result r = run_tool(tool_path("cfgpush"), {"-r", file, node->name()});
    node->wait_no_callers();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(read_file(out) == read_file(file)) << read_file(out).size() << " bytes received";
    EXPECT_NE(std::string::npos, node->log().find(" oam:load("));
}

// ---- Packets no node sends -------------------------------------------------

// A peer played by the test on a loopback socket (ERL_DIST_PORT pointing at
// it): the node's side of the handshake, correct up to the step a row breaks,
// then, once the tool's first message is in, the row's packets in place of a
// reply. It holds the connection open until the tool closes it, so a tool
// that waited for more would wait out its whole bound.
std::string be(unsigned long v, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; i--)
        out += static_cast<char>(v >> (8 * i) & 0xff);
    return out;
}

std::string packet(const std::string &body)
{
    return be(body.size(), 4) + body;
}

// A handshake packet on TCP: a 2-byte length.
std::string hs(const std::string &body)
{
    return be(body.size(), 2) + body;
}

// The encoded terms of x (without version byte) as bytes.
std::string bytes_of(const ei_x_buff &x)
{
    return std::string(x.buff, static_cast<size_t>(x.index));
}

erlang_pid peer_pid(const std::string &node)
{
    erlang_pid p{};
    std::snprintf(p.node, sizeof p.node, "%s", node.c_str());
    p.num = 7;
    p.creation = 1;
    return p;
}

// 'p', then the control tuple {kind, ...} as the elements' encodings give it.
std::string control(long kind, int arity, const std::string &elements)
{
    term_buf x;
    ei_x_encode_version(&x.x);
    ei_x_encode_tuple_header(&x.x, arity);
    ei_x_encode_long(&x.x, kind);
    return "p" + bytes_of(x.x) + elements;
}

std::string pid_term(const std::string &node)
{
    term_buf x;
    erlang_pid p = peer_pid(node);
    ei_x_encode_pid(&x.x, &p);
    return bytes_of(x.x);
}

std::string atom_term(const std::string &name)
{
    term_buf x;
    ei_x_encode_atom(&x.x, name.c_str());
    return bytes_of(x.x);
}

const char PEER[] = "alpha@127.0.0.1";

struct played_node {
    bool tls = false;                 // TLS distribution: the handshake's lengths are 4 bytes
    std::string status;               // "" the right one ("sok")
    std::string challenge;            // "" the right one
    std::string ack;                  // "" the right one
    std::vector<std::string> after;   // the packets once the tool's first message is in
};

played_node after(std::vector<std::string> packets, bool tls = false)
{
    played_node n;
    n.tls = tls;
    n.after = std::move(packets);
    return n;
}

// A handshake broken at one step: 's' the status, 'N' the challenge, 'a' the ack.
played_node broken(char step, const std::string &packet, bool tls = false)
{
    played_node n;
    n.tls = tls;
    (step == 's' ? n.status : step == 'N' ? n.challenge : n.ack) = packet;
    return n;
}

// The peer's end of one connection: a socket, or TLS on it as a node of the
// test PKI (node.pem), which does not ask for the tool's certificate.
struct peer_channel {
    int fd = -1;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};

    bool start_tls()
    {
        ctx.reset(SSL_CTX_new(TLS_server_method()));
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), (tls_dir() + "/node.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), (tls_dir() + "/node.key").c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        ssl.reset(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        return SSL_accept(ssl.get()) == 1;
    }
    // Reads exactly n bytes: false when the tool closed or was quiet for 20 s (SO_RCVTIMEO).
    bool read_n(size_t n, std::string *out)
    {
        out->clear();
        char buf[65536];
        while (out->size() < n) {
            size_t want = std::min(sizeof buf, n - out->size());
            ssize_t got = ssl ? SSL_read(ssl.get(), buf, static_cast<int>(want)) : recv(fd, buf, want, 0);
            if (got <= 0)
                return false;
            out->append(buf, static_cast<size_t>(got));
        }
        return true;
    }
    bool read_packet(int header, std::string *body)
    {
        std::string len;
        if (!read_n(static_cast<size_t>(header), &len))
            return false;
        unsigned long n = 0;
        for (unsigned char c : len)
            n = n << 8 | c;
        return read_n(n, body);
    }
    void send_all(const std::string &bytes)
    {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = ssl ? SSL_write(ssl.get(), bytes.data() + at, static_cast<int>(bytes.size() - at))
                            : send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<size_t>(n);
        }
    }
};

class peer {
public:
    explicit peer(played_node script) : script_(std::move(script))
    {
        listener_ = listen_loopback(&port_);
        thread_ = std::thread([this] { play(); });
    }
    ~peer()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    // The handshake as a node answers it, each packet the script's where it gives one.
    bool handshake(peer_channel *c)
    {
        int h = script_.tls ? 4 : 2;
        auto framed = [h](const std::string &body) { return be(body.size(), h) + body; };
        std::string name, reply;
        if (!c->read_packet(h, &name))
            return false;
        c->send_all(script_.status.empty() ? framed("sok") : script_.status);
        // The flags: every one the tool offered (its ei may demand them back) and
        // those every node of today has.
        auto be32 = [&name](size_t at) {
            unsigned long v = 0;
            for (size_t i = at; i < at + 4; i++)
                v = v << 8 | static_cast<unsigned char>(name[i]);
            return v;
        };
        bool offered = name.size() >= 9 && name[0] == 'N';
        unsigned long high = offered ? be32(1) : 0, low = offered ? be32(5) : 0;
        std::string challenge = "N" + be(high, 4) + be(low | 0x0707df9dUL, 4) + be(0x12345678UL, 4) + be(1, 4) +
                                be(std::strlen(PEER), 2) + PEER;
        c->send_all(script_.challenge.empty() ? framed(challenge) : script_.challenge);
        if (!c->read_packet(h, &reply) || reply.size() != 21)
            return false;
        unsigned theirs = 0;
        for (int i = 1; i <= 4; i++)
            theirs = theirs << 8 | static_cast<unsigned char>(reply[static_cast<size_t>(i)]);
        std::string text = cluster().cookie + std::to_string(theirs);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
        c->send_all(script_.ack.empty() ? framed("a" + std::string(reinterpret_cast<char *>(md), len)) : script_.ack);
        return true;
    }
    void play()
    {
        peer_channel c;
        c.fd = accept(listener_, nullptr, nullptr);
        if (c.fd < 0)
            return;
        timeval quiet{20, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
        std::string message;
        if ((!script_.tls || c.start_tls()) && handshake(&c) && c.read_packet(4, &message))
            for (const std::string &p : script_.after)
                c.send_all(p);
        while (c.read_packet(4, &message)) {  // until the tool has gone
        }
        c.ssl.reset();
        close(c.fd);
    }

    played_node script_;
    int listener_ = -1, port_ = 0;
    std::thread thread_;
};

struct malformed_case {
    const char *what;
    played_node script;
    std::string tool;
    std::vector<std::string> args;
    std::string out, err;  // err: up to the reason's details
    std::string reason;    // what the reason line says was wrong
};

const std::vector<malformed_case> &malformed_cases()
{
    const std::string node = PEER, unreachable = "Node " + node + " is unreachable (-1)\n";
    const std::string setup_lines = "Initializing node communication\nConnecting to " + node + "\n";
    const std::string list_lines =
        setup_lines + node + ": List configuration types\nClosing connection to " + node + "\n";
    const std::string list_failed = node + ": Remote call failed\n";
    const std::string send = control(ERL_SEND, 3, atom_term("") + pid_term("c1@here"));
    // A send whose packet ends 6 bytes into the destination pid.
    const std::string pid_cut = packet(send.substr(0, send.size() - pid_term("c1@here").size() + 6));
    std::string name_past = "N" + be(0, 4) + be(0x0707df9dUL, 4) + be(1, 4) + be(1, 4) + be(200, 2) + "alpha@x";
    static const std::vector<malformed_case> table = {
        {"a length of 2^31, then 8 KiB", after({be(0x80000000UL, 4) + std::string(8192, '\0')}),
         "recview", {"-l", "-v", node}, list_lines, list_failed,
         "a packet of 2147483648 bytes, over the bound of 264192"},
        {"a length far over the bound", after({be(STREAM_BUF_SIZE + 2048 + 1, 4) + std::string(8192, 'x')}),
         "recview", {"-l", "-v", node}, list_lines, list_failed,
         "a packet of 264193 bytes, over the bound of 264192"},
        {"a control tuple cut inside a pid", after({pid_cut}),
         "recview", {"-l", "-v", node}, list_lines, list_failed, "a control message cut short, or not a term"},
        {"a packet without the pass-through byte", after({packet("q" + send.substr(1) + "\x83j")}),
         "recview", {"-l", "-v", node}, list_lines, list_failed, "a packet without the pass-through byte"},
        {"a send whose destination is an atom",
         after({packet(control(ERL_SEND, 3, atom_term("") + atom_term("rex")) + "\x83j")}),
         "recview", {"-l", "-v", node}, list_lines, list_failed,
         "a control message of kind 2 whose element 3 is not a pid within the first 2048 bytes"},
        {"a link with three elements", after({packet(control(ERL_LINK, 3, pid_term("a@b") + atom_term("x")))}),
         "recview", {"-l", "-v", node}, list_lines, list_failed,
         "a control message of kind 1 whose element 3 is not a pid within the first 2048 bytes"},
        {"a node link", after({packet(control(5, 1, ""))}),
         "recview", {"-l", "-v", node}, list_lines, list_failed,
         "a control message of kind 5, which a C node does not take"},
        {"a send without its message", after({packet(send)}),
         "recview", {"-l", "-v", node}, list_lines, list_failed, "a message cut short, or not a term"},
        // ei decodes the short one's missing pid from what the long one left in its window.
        {"a truncated packet after a long valid one",
         after({packet(send + "\x83m" + be(3000, 4) + std::string(3000, 'r')), packet(send.substr(0, 9))}),
         "mapadm", {"-v", "-L", "tab", node}, std::string(3000, 'r') + "\n", "",
         "a control message cut short, or not a term"},
        {"an empty status packet", broken('s', hs("")),
         "recview", {"-l", "-v", node}, setup_lines, unreachable, "an empty handshake packet"},
        {"a challenge whose name runs past the packet", broken('N', hs(name_past)),
         "recview", {"-l", "-v", node}, setup_lines, unreachable,
         "a handshake challenge whose name runs past the packet"},
        {"an empty challenge", broken('N', hs("")),
         "recview", {"-l", "-v", node}, setup_lines, unreachable, "an empty handshake packet"},
        {"a challenge acknowledgement of 18 bytes", broken('a', hs("a" + std::string(17, 'd'))),
         "recview", {"-l", "-v", node}, setup_lines, unreachable,
         "a challenge acknowledgement of 18 bytes, not 17"},
        // Over TLS the handshake's lengths are 4 bytes: ei would allocate what the node names.
        {"TLS: a handshake status of 4 GiB", broken('s', be(0xffffffffUL, 4) + "sok", true),
         "recview", {"-l", "-v", node}, setup_lines, unreachable, "a handshake status of 4294967295 bytes"},
        {"TLS: an empty challenge", broken('N', be(0, 4), true),
         "recview", {"-l", "-v", node}, setup_lines, unreachable, "an empty handshake packet"},
        {"TLS: a length of 2^31, then 8 KiB", after({be(0x80000000UL, 4) + std::string(8192, '\0')}, true),
         "recview", {"-l", "-v", node}, list_lines, list_failed,
         "a packet of 2147483648 bytes, over the bound of 264192"},
        {"TLS: a control tuple cut inside a pid", after({pid_cut}, true),
         "recview", {"-l", "-v", node}, list_lines, list_failed, "a control message cut short, or not a term"},
    };
    return table;
}

// Each packet ends the run at once, as a receive that fails there ends it,
// with its reason under -v; nothing is printed as a result, nothing crashes.
TEST(MalformedPackets, EachEndsTheRunAtOnce)
{
    for (const auto &c : malformed_cases()) {
        SCOPED_TRACE(c.what);
        peer played(c.script);
        std::string port = std::to_string(played.port());
        std::vector<std::string> env = {"ERL_DIST_PORT=" + port};
        if (c.script.tls)
            env.push_back("NODETOOLS_SSL_DIST_OPTFILE=" + node_optfile());
        tool_result r = run_tool(tool_path(c.tool), c.args, env, "", 30);
        EXPECT_EQ(0, r.signal);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.out, r.out);
        std::string reason = "Reason: the node sent a malformed message (" + c.reason + ")";
        EXPECT_EQ(0u, r.err.find(c.err + reason)) << r.err;
        EXPECT_EQ(std::count(c.err.begin(), c.err.end(), '\n') + 1, std::count(r.err.begin(), r.err.end(), '\n'))
            << r.err;
    }
}

}  // namespace
