// SPDX-License-Identifier: Apache-2.0
// Faults before a connection is up: a frozen node or port mapper, refusals at
// each step, packets dropped. Every tool ends within the set-up time plus a few
// seconds with its unreachable message; under -v the reason follows.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const char SETUP[] = "NODETOOLS_NET_SETUPTIME=2";
const int BOUND_S = 2 + 8;  // the set-up time, and a generous margin for a loaded machine

struct timed_result {
    tool_result r;
    double seconds;
};

timed_result timed_run(const std::string &tool, const std::vector<std::string> &args,
                       const std::vector<std::string> &env)
{
    auto start = std::chrono::steady_clock::now();
    tool_result r = run_tool(tool_path(tool), args, env, "", 60);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {r, took.count()};
}

// Each tool's shortest command against node, and its unreachable message for code.
struct tool_case {
    std::string tool;
    std::vector<std::string> args;
    std::string err;
};

std::vector<tool_case> each_tool(const std::string &node, int code, const std::string &file)
{
    std::string plain = "Node " + node + " is unreachable (" + std::to_string(code) + ")";
    return {{"nodejoin", {"-i", node}, plain},
            {"cfgpush", {"-r", file, node}, plain + "\n"},
            {"recview", {"-l", node}, plain + "\n"},
            {"mapadm", {"-l", "tab", "key", node}, "mapadm: Node is unreachable\n"}};
}

// A name registered at the harness's port mapper for a port the test chooses,
// as a node registers itself; the registration lasts while the object lives.
class fake_registration {
public:
    fake_registration(const std::string &alive, int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(cluster().epmd_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
            throw std::runtime_error("port mapper unreachable");
        // ALIVE2_REQ: port, hidden node type 72, protocol 0, versions 6..6, name, no extra.
        std::string req;
        req += static_cast<char>(120);
        req += static_cast<char>(port >> 8);
        req += static_cast<char>(port & 0xff);
        req += static_cast<char>(72);
        req += static_cast<char>(0);
        req += std::string("\0\6\0\6", 4);
        req += static_cast<char>(alive.size() >> 8);
        req += static_cast<char>(alive.size() & 0xff);
        req += alive;
        req += std::string("\0\0", 2);
        std::string packet;
        packet += static_cast<char>(req.size() >> 8);
        packet += static_cast<char>(req.size() & 0xff);
        packet += req;
        char reply[6];  // ALIVE2_X_RESP (118) or ALIVE2_RESP (121), result, creation
        if (write(fd_, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()) ||
            read(fd_, reply, sizeof reply) < 2 || (reply[0] != 118 && reply[0] != 121) || reply[1] != 0)
            throw std::runtime_error("port mapper refused the registration");
    }
    ~fake_registration() { close(fd_); }
    fake_registration(const fake_registration &) = delete;
    fake_registration &operator=(const fake_registration &) = delete;

private:
    int fd_ = -1;
};

// A listener on a free port that closes each connection as soon as it is made,
// as a TLS listener does to a plain handshake.
class closing_listener {
public:
    closing_listener()
    {
        fd_ = listen_loopback(&port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_)
                    break;
                close(c);
            }
        });
    }
    ~closing_listener()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port mapper of the test's own on a free port.
struct own_port_mapper {
    int port = free_tcp_port();
    pid_t pid = start_process({"epmd", "-port", std::to_string(port)}, temp_path("epmd.log"));
    own_port_mapper()
    {
        for (int i = 0; i < 500 && !tcp_port_open(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~own_port_mapper() { stop_process(pid); }
};

// A frozen node or port mapper: every tool gives up within the set-up time.
TEST(FaultSetup, FrozenNodeAndPortMapperEndWithinTheSetupTime)
{
    std::string file = temp_path("reg.cfg");
    write_file(file, "r\n");
    erl_node frozen("fz");
    frozen.freeze();
    for (const auto &t : each_tool(frozen.name(), -1, file)) {
        SCOPED_TRACE("frozen node: " + t.tool);
        timed_result run = timed_run(t.tool, t.args, {SETUP});
        EXPECT_EQ(1, run.r.status);
        EXPECT_EQ("", run.r.out);
        EXPECT_EQ(t.err, run.r.err);
        EXPECT_LT(run.seconds, BOUND_S);
    }
    own_port_mapper epmd;
    kill(epmd.pid, SIGSTOP);
    std::string node = "any@" + cluster().host;
    for (const auto &t : each_tool(node, -3, file)) {
        SCOPED_TRACE("frozen port mapper: " + t.tool);
        timed_result run = timed_run(t.tool, t.args, {SETUP, "ERL_EPMD_PORT=" + std::to_string(epmd.port)});
        EXPECT_EQ(1, run.r.status);
        EXPECT_EQ("", run.r.out);
        EXPECT_EQ(t.err, run.r.err);
        EXPECT_LT(run.seconds, BOUND_S);
    }
}

// Each cause of an unreachable node, provoked for real: with -v the reason
// follows the message; without, the message alone.
TEST(FaultSetup, VerboseExplainsEachCause)
{
    const std::string host = cluster().host;
    erl_node live("ex");
    erl_node frozen("exf");
    frozen.freeze();
    own_port_mapper stopped_epmd;
    kill(stopped_epmd.pid, SIGSTOP);
    int free = free_tcp_port();
    fake_registration refused("refused", free);
    fake_registration no_port("noport", 0);  // a port mapper's answer no node gives
    closing_listener closer;
    fake_registration closing("closing", closer.port());
    std::string other_home = temp_path("otherhome");
    other_home.erase(other_home.rfind('/'));
    write_file(other_home + "/.erlang.cookie", "anothercookie");
    chmod((other_home + "/.erlang.cookie").c_str(), 0400);
    int no_epmd = free_tcp_port();

    struct {
        const char *cause;
        std::string node;
        std::vector<std::string> env;
        int code;
        std::string reason;  // the whole line, or its start when it ends in ": "
    } cases[] = {
        {"no '@'", "nohost", {}, -1, "the node name has no '@': name a node as alive@host"},
        {"no port mapper", "any@" + host, {"ERL_EPMD_PORT=" + std::to_string(no_epmd)}, -3,
         "no port mapper (epmd) on " + host + " port " + std::to_string(no_epmd) +
             ": no Erlang node runs there, or ERL_EPMD_PORT differs from the cluster's"},
        {"frozen port mapper", "any@" + host, {"ERL_EPMD_PORT=" + std::to_string(stopped_epmd.port)}, -3,
         "the port mapper on " + host + " port " + std::to_string(stopped_epmd.port) +
             " did not answer within the set-up time (2 s): host frozen or overloaded, or packets dropped"},
        {"no such name", "absent@" + host, {}, -3, "the port mapper on " + host + " has no node named absent; it has: "},
        {"port 0", "noport@" + host, {}, -3,
         "the port mapper on " + host + " port " + std::to_string(cluster().epmd_port) + " named port 0 for noport"},
        {"TCP refused", "refused@" + host, {}, -4,
         "TCP connection to " + host + " port " + std::to_string(free) +
             " failed: Connection refused (the node went down?)"},
        {"another cookie", live.name(), {"HOME=" + other_home}, -1,
         "the node refused the handshake: another cookie, or a long/short name mismatch (-name against -sname)"},
        {"frozen node", frozen.name(), {}, -1,
         "the node did not complete the handshake within the set-up time (2 s): node frozen or overloaded"},
        {"closed at once", "closing@" + host, {}, -1,
         "the node closed the connection at once: it may expect TLS distribution (NODETOOLS_SSL_DIST_OPTFILE)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cause);
        std::vector<std::string> env = c.env;
        env.push_back(SETUP);
        std::string message = "Node " + c.node + " is unreachable (" + std::to_string(c.code) + ")";
        tool_result quiet = run_tool(tool_path("recview"), {"-l", c.node}, env, "", 60);
        EXPECT_EQ(1, quiet.status);
        EXPECT_EQ(message + "\n", quiet.err);
        tool_result r = run_tool(tool_path("recview"), {"-v", "-l", c.node}, env, "", 60);
        EXPECT_EQ(1, r.status);
        std::string expected = message + "\nReason: " + c.reason;
        if (c.reason.compare(c.reason.size() - 2, 2, ": ") == 0)
            EXPECT_EQ(expected, r.err.substr(0, expected.size()));
        else
            EXPECT_EQ(expected + "\n", r.err);
        // nodejoin's message ends without a newline: the reason still gets a line of its own.
        tool_result nj = run_tool(tool_path("nodejoin"), {"-v", "-i", c.node}, env, "", 60);
        EXPECT_EQ(1, nj.status);
        EXPECT_EQ(r.err.substr(r.err.find('\n')), nj.err.substr(nj.err.find('\n')));
    }
}

// Packets dropped on the way to the port mapper or to the node, in a network
// namespace of the test's own (nftables): the SYN retries no longer decide.
TEST(FaultSetup, DroppedPacketsEndWithinTheSetupTime)
{
    tool_result probe = run_tool("unshare", {"-n", "sh", "-c", "ip link set lo up && nft list ruleset"}, {}, "", 20);
    if (probe.status != 0)
        GTEST_SKIP() << "no network namespace with nftables here (unshare -n, ip, nft): " << probe.err;
    const std::string host = cluster().host;
    const std::string script = std::string(FIXTURE_SCRIPTS) + "/dropped_packets.sh";
    struct {
        const char *what;
        std::string drop;  // epmd or node
        int code;
        std::string reason;
    } cases[] = {
        {"to the port mapper", "epmd", -3,
         "Reason: the port mapper on " + host + " port 4369 did not answer within the set-up time (2 s): "
         "host frozen or overloaded, or packets dropped\n"},
        {"to the node", "node", -4,
         "Reason: no TCP connection to " + host + " port 4370 within the set-up time (2 s): packets dropped, "
         "or the host is overloaded\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto start = std::chrono::steady_clock::now();
        tool_result r = run_tool("unshare", {"-n", "sh", script, c.drop, tool_path("recview"), "-v", "-l",
                                             "dropped@" + host},
                                 {SETUP, "ERL_EPMD_PORT=4369"}, "", 90);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_EQ("Node dropped@" + host + " is unreachable (" + std::to_string(c.code) + ")\n" + c.reason, r.err);
        // The namespace's own node takes a few seconds to start before the tool runs.
        EXPECT_LT(took.count(), 30 + BOUND_S);
    }
}

}  // namespace
