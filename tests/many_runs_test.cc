// SPDX-License-Identifier: Apache-2.0
// Many runs at once, and clusters without a port mapper: runs whose C-node
// names clash at a node take fresh names, and ERL_DIST_PORT reaches a node
// that listens on a fixed port with no port mapper anywhere.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const int RUNS = 10;

// The names of the C nodes that connect to node from now on, as the node saw them.
void watch_names(erl_node &node)
{
    node.eval("register(seen, spawn(fun() -> net_kernel:monitor_nodes(true, [{node_type, hidden}]), "
              "(fun L(Acc) -> receive {nodeup, N, _} -> L([N | Acc]); {get, P} -> P ! lists:usort(Acc), L(Acc) "
              "end end)([]) end)), ok.");
}

std::vector<std::string> seen_names(erl_node &node)
{
    std::string text = node.eval("seen ! {get, self()}, receive S -> S after 5000 -> [] end.");
    std::vector<std::string> names;
    std::regex name("[a-z0-9_]+@[A-Za-z0-9_.-]+");
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it)
        names.push_back(it->str());
    return names;
}

// Ten mapadm lookups started together against one node, each lookup taking a
// while: every run is c42 at first, so all but one meet their name in use there.
TEST(ManyRuns, TenMapadmAtOnceAllSucceed)
{
    erl_node node("mr");
    node.on("hook", "x_lookup", "fun([_, Key]) -> timer:sleep(300), [Key, $\\t, <<\"value\">>] end.");
    watch_names(node);
    std::string script;
    for (int i = 0; i < RUNS; i++)
        script += "('" + tool_path("mapadm") + "' -v -l tab key" + std::to_string(i) + " " + node.name() +
                  "; echo \"status $?\") > out" + std::to_string(i) + " 2>&1 &\n";
    script += "wait; cat out*";
    std::string dir = temp_path("runs");
    tool_result r = run_tool("/bin/sh", {"-c", "mkdir -p " + dir + " && cd " + dir + " || exit 1\n" + script});
    ASSERT_EQ(0, r.status) << r.err;
    std::string expected;
    for (int i = 0; i < RUNS; i++)
        expected += "key" + std::to_string(i) + "\tvalue\nstatus 0\n";
    std::string got;
    for (int i = 0; i < RUNS; i++)
        got += read_file(dir + "/out" + std::to_string(i));
    EXPECT_EQ(expected, got);
    // The first try keeps the fixed name; the others took c42_<8 hex digits>.
    std::vector<std::string> names = seen_names(node);
    std::regex fresh("c42_[0-9a-f]{8}@" + cluster().host);
    int fixed = 0;
    for (const std::string &n : names) {
        fixed += n == "c42@" + cluster().host;
        EXPECT_TRUE(n == "c42@" + cluster().host || std::regex_match(n, fresh)) << n;
    }
    EXPECT_EQ(1, fixed);
    EXPECT_LE(names.size(), static_cast<size_t>(RUNS + 1)) << "a run connected more than once";
    EXPECT_GE(names.size(), 2u);
}

// A run whose name is held by a run still connected takes a fresh name and
// keeps it for the rest of the run; the one holding the name is not disturbed.
TEST(ManyRuns, NameHeldByALongRun)
{
    erl_node node("mh");
    node.on("hook", "x_lookup", "fun([_, \"slow\"]) -> timer:sleep(3000), \"slow done\"; (_) -> \"fast\" end.");
    watch_names(node);
    tool_result slow;
    std::thread first([&] { slow = run_tool(tool_path("mapadm"), {"-l", "tab", "slow", node.name()}); });
    node.wait_log("\"slow\")");
    tool_result fast = run_tool(tool_path("mapadm"), {"-v", "-l", "tab", "fast", node.name()});
    first.join();
    EXPECT_EQ(0, fast.status);
    EXPECT_EQ("fast\n", fast.out);
    EXPECT_EQ("", fast.err);
    EXPECT_EQ(0, slow.status);
    EXPECT_EQ("slow done\n", slow.out);
    std::vector<std::string> names = seen_names(node);
    ASSERT_EQ(2u, names.size());
    EXPECT_EQ("c42@" + cluster().host, names[0]);  // sorted: '@' before '_'
    EXPECT_TRUE(std::regex_match(names[1], std::regex("c42_[0-9a-f]{8}@" + cluster().host))) << names[1];
}

// A node started as an epmd-less cluster runs it: a fixed port, no port mapper.
class no_mapper_node {
public:
    no_mapper_node()
    {
        port = free_tcp_port();
        name = "nm" + std::to_string(getpid()) + "@" + cluster().host;
        // ERL_EPMD_PORT=1: no port mapper can answer anywhere, for the node or the tools.
        pid_ = start_process({"env", "ERL_EPMD_PORT=1", "HOME=" + cluster().home, "erl", "-sname",
                              name.substr(0, name.find('@')), "-noshell", "-noinput", "-start_epmd", "false",
                              "-erl_epmd_port", std::to_string(port), "-pa", REFNODE_EBIN},
                             temp_path("no_mapper.log"));
        for (int i = 0; i < 300 && !tcp_port_open(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~no_mapper_node() { stop_process(pid_); }
    int port;
    std::string name;

private:
    pid_t pid_;
};

TEST(NoPortMapper, ErlDistPortReachesTheNode)
{
    no_mapper_node node;
    ASSERT_TRUE(tcp_port_open(node.port));
    std::string dist = "ERL_DIST_PORT=" + std::to_string(node.port);
    tool_result r = run_tool(tool_path("recview"), {"-l", node.name}, {dist, "ERL_EPMD_PORT=1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("traffic")) << r.out;
    EXPECT_EQ("", r.err);

    // Without it the tools ask the port mapper, as before; with a wrong port the
    // reason says that no port mapper was asked.
    int wrong = free_tcp_port();
    struct row {
        std::vector<std::string> env;
        std::string err;
    } rows[] = {
        {{"ERL_EPMD_PORT=1"},
         "Node " + node.name + " is unreachable (-3)\nReason: no port mapper (epmd) on " + cluster().host +
             " port 1: no Erlang node runs there, or ERL_EPMD_PORT differs from the cluster's\n"},
        {{"ERL_EPMD_PORT=1", "ERL_DIST_PORT=" + std::to_string(wrong)},
         "Node " + node.name + " is unreachable (-4)\nReason: TCP connection to " + cluster().host + " port " +
             std::to_string(wrong) + " failed: Connection refused (the node went down?); ERL_DIST_PORT is set, so port " +
             std::to_string(wrong) + " was tried without asking a port mapper\n"},
        {{"ERL_EPMD_PORT=1", "ERL_DIST_PORT=port"},
         "Node " + node.name + " is unreachable (-3)\nReason: ERL_DIST_PORT names no port (a number from 1 to 65535)\n"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.env.back());
        tool_result f = run_tool(tool_path("recview"), {"-v", "-l", node.name}, c.env);
        EXPECT_EQ(1, f.status);
        EXPECT_EQ(c.err, f.err);
    }
    // mapadm reaches it the same way (the table is unknown there: the node's own answer).
    tool_result m = run_tool(tool_path("mapadm"), {"-l", "tab", "key", node.name}, {dist, "ERL_EPMD_PORT=1"});
    EXPECT_EQ(std::string::npos, m.err.find("unreachable")) << m.err;
}

}  // namespace
