// SPDX-License-Identifier: Apache-2.0
// nodejoin against fixture nodes that record every call, and against reference nodes.
#include <sys/stat.h>

#include <memory>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Expected standard error for every command-line error, compared byte for byte in
// CommandLineErrorsShowUsage, so any change to the tool's usage text must be made here as well.
const char USAGE[] =
    "Usage: nodejoin [-f] [-k] [-v] -i Node ...\n       nodejoin [-v] RunningNode Node ...\n\n"
    "Options come first: every argument after the first node name is a\n"
    "node name, also one that starts with -.\n\n-f\n"
    "    Used in combination with the -i flag to force initialization of\n"
    "    the configuration database. Warning: This command will erase the\n"
    "    old database and create a new empty ditto. This command should\n"
    "    only be given if you really understand what you are doing!\n-i\n"
    "    Initialize the distributed configuration database. Note: This\n"
    "    command is very dangerous. The first time this flag is given the\n"
    "    entire database will be initialised. The second time this command\n"
    "    is issued it will fail if the -f flag is not set.\n-v\n    Verbose\n\n";

// Expected standard error when the tool cannot use a cookie file under HOME; MissingCookie shows
// it with status 2 and nothing on standard output.
const char NO_COOKIE[] = "$HOME/.erlang.cookie not found or with wrong permissions\n";

// Runs the built tool with args; each env entry is handed to run_tool unchanged, either
// "NAME=value" or a bare name as MissingCookie passes.
tool_result nodejoin(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    return run_tool(tool_path("nodejoin"), args, env);
}

// Three fixture nodes: a, b, c. stop_node replies without stopping.
class Nodejoin : public testing::Test {
protected:
    // The three fixture nodes start once for the whole suite, all with the "nj" prefix, and are
    // shared by every test through the static array.
    static void SetUpTestSuite()
    {
        for (auto &n : nodes)
            n = std::make_unique<erl_node>("nj");
    }
    static void TearDownTestSuite()
    {
        for (auto &n : nodes)
            n.reset();
    }
    // Each test starts from reset nodes, so calls(i) holds only what that test caused; tables that
    // run several rows in one test reset again for each row.
    void SetUp() override
    {
        for (auto &n : nodes)
            n->reset();
    }
    static std::string name(int i) { return nodes[i]->name(); }
    // Replaces #0..#2 with node names (atoms with '@' print unquoted).
    static std::string subst(std::string s)
    {
        for (int i = 0; i < 3; i++)
            s = replace_all(s, "#" + std::to_string(i), name(i));
        return s;
    }
    // nodejoin with a row's arguments, "#0".."#2" standing for the nodes.
    static tool_result run(const std::vector<std::string> &row)
    {
        std::vector<std::string> args;
        for (const auto &a : row)
            args.push_back(subst(a));
        return nodejoin(args);
    }
    // Calls recorded on node i, without the caller column.
    static std::string calls(int i) { return recorded(nodes[i]->log()); }
    static std::unique_ptr<erl_node> nodes[3];
};
std::unique_ptr<erl_node> Nodejoin::nodes[3];

// Each row is refused with status 2 and the usage text, both with the cluster's HOME and with an
// empty HOME, so argument checks come before the cookie is read. {"head"} is one node without -i;
// {"-i","-g"} and {"-i","-p"} leave -g and -p without the value that Modes gives them.
TEST_F(Nodejoin, CommandLineErrorsShowUsage)
{
    std::string no_cookie_home = temp_path("empty");
    const std::vector<std::string> cases[] = {
        {},
        {"-i"},
        {"head"},
        {"-x", "-i", "a"},
        {"-i", "-g"},
        {"-v", "-k"},
        {"-i", "-p"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        for (const std::string &home : {cluster().home, no_cookie_home}) {
            tool_result r = nodejoin(args, {"HOME=" + home});
            EXPECT_EQ(2, r.status);
            EXPECT_EQ("", r.out);
            EXPECT_EQ(USAGE, r.err);
        }
    }
}

// A HOME without the cookie file and the bare "HOME" entry both give status 2 and NO_COOKIE, not
// the usage text.
TEST_F(Nodejoin, MissingCookie)
{
    for (const std::string &env : {std::string("HOME=") + temp_path("nocookie"), std::string("HOME")}) {
        tool_result r = nodejoin({"-i", name(0)}, {env});
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(NO_COOKIE, r.err);
        EXPECT_EQ("", r.out);
    }
}

// With -i, the first node receives initialize_system with the node list reversed, then every node,
// the first included, gets stop_node in argument order; -v prints a line for each step.
TEST_F(Nodejoin, InitialiseSendsNodesLastFirstAndStopsAllInOrder)
{
    tool_result r = nodejoin({"-v", "-i", name(0), name(1), name(2)});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("Initializing node communication\n"
              "Connecting to " + name(0) + "\n"
              "Connected to node " + name(0) + "\n"
              "Initialize system\n"
              "System initialized\n"
              "Closing connection to " + name(0) + "\n"
              "Stopping nodes\n"
              "Connecting to node " + name(0) + "\nStopping node " + name(0) + "\nNode " + name(0) + " stopped\n"
              "Connecting to node " + name(1) + "\nStopping node " + name(1) + "\nNode " + name(1) + " stopped\n"
              "Connecting to node " + name(2) + "\nStopping node " + name(2) + "\nNode " + name(2) + " stopped\n",
              r.out);
    EXPECT_EQ("oam:initialize_system([" + name(2) + "," + name(1) + "," + name(0) + "])\noam:stop_node()\n",
              calls(0));
    EXPECT_EQ("oam:stop_node()\n", calls(1));
    EXPECT_EQ("oam:stop_node()\n", calls(2));
    // The caller is the tool's own C node, c<pid>@host.
    std::string log = nodes[1]->log();
    EXPECT_EQ('c', log[0]);
    EXPECT_NE(std::string::npos, log.find("@" + cluster().host + " oam:stop_node()"));
}

// Without -i the first node is the running node: each later node is attached to it with
// attach(N,false), or attach(N,true) under -s, and is then stopped, while the running node is not.
// -k stops nothing. -f with -i calls force_initialize_system. -f without -i, and -g, -p, -d with
// their values, change no call.
TEST_F(Nodejoin, Modes)
{
    struct {
        std::vector<std::string> args;  // node indexes as "#0".."#2"
        std::string calls0, calls1, calls2;
    } cases[] = {
        {{"-i", "#0"}, "oam:initialize_system([#0])\noam:stop_node()\n", "", ""},
        {{"-k", "-i", "#0"}, "oam:initialize_system([#0])\n", "", ""},
        {{"-f", "-i", "-k", "#0", "#1"}, "oam:force_initialize_system([#1,#0])\n", "", ""},
        {{"-f", "#0", "#1"}, "oam:attach(#1,false)\n", "oam:stop_node()\n", ""},
        {{"-s", "#0", "#1", "#2"}, "oam:attach(#1,true)\noam:attach(#2,true)\n", "oam:stop_node()\n",
         "oam:stop_node()\n"},
        {{"-g", "x", "-p", "y", "-d", "z", "#0", "#1"}, "oam:attach(#1,false)\n", "oam:stop_node()\n", ""},
        {{"-k", "-s", "#0", "#2"}, "oam:attach(#2,true)\n", "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Several rows run in one test, and SetUp resets only once per test, so each row resets
        // the nodes itself.
        for (auto &n : nodes)
            n->reset();
        tool_result r = run(c.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(subst(c.calls0), calls(0));
        EXPECT_EQ(subst(c.calls1), calls(1));
        EXPECT_EQ(subst(c.calls2), calls(2));
    }
}

// An option after the first operand is an operand, and names no node: refused
// before anything is attached.
TEST_F(Nodejoin, OptionsAfterFirstOperandAreNodeNames)
{
    // "-v" after the first node name is taken as a node name; it has no '@' and fails like
    // "nohost" with -1 and no newline. Nothing is attached before the refusal, because calls(0)
    // stays empty.
    tool_result r = nodejoin({"-k", name(0), name(1), "-v"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Node -v is unreachable (-1)", r.err);
    EXPECT_EQ("", calls(0));
}

// Each row replaces one call on node 0 with a behaviour. Per the rows, a string reply is printed
// and gives -5; a {badrpc, nodedown} reply to the forced call is printed and gives -4; an
// unexpected list such as [ok] gives only -6; a dropped connection gives -1. Status is always 1.
TEST_F(Nodejoin, FailedCalls)
{
    struct {
        std::vector<std::string> args;
        const char *behaviour;  // of the failing call
        const char *function;
        std::string err;
    } cases[] = {
        {{"-i", "#0", "#1"}, "fun(_) -> \"Database already initialized\" end.", "initialize_system",
         "Database already initialized\nUnable to initialize system (-5)\n"},
        {{"-f", "-i", "#0"}, "fun(_) -> {badrpc, nodedown} end.", "force_initialize_system",
         "{badrpc, nodedown}\nUnable to force initialize system (-4)\n"},
        {{"-i", "#0"}, "fun(_) -> [ok] end.", "initialize_system", "Unable to initialize system (-6)\n"},
        {{"-i", "#0"},
         "fun(_) -> erlang:disconnect_node(fixture:caller()), receive after infinity -> ok end end.",
         "initialize_system", "Unable to initialize system (-1)\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        for (auto &n : nodes)
            n->reset();
        nodes[0]->on("oam", c.function, c.behaviour);
        tool_result r = run(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
        // Nothing is stopped after a failure.
        EXPECT_EQ(std::string::npos, calls(0).find("stop_node"));
        EXPECT_EQ("", calls(1));
        // The last row's behaviour never returns, so the row waits until node 0 has no callers
        // before the next row resets it.
        nodes[0]->wait_no_callers();
    }
}

// attach answers no for any node whose name starts with "bad@". The run stops at that node:
// name(2) is never attached and no node is stopped.
TEST_F(Nodejoin, FailedAttachStopsAtThatNode)
{
    nodes[0]->on("oam", "attach",
                 "fun([N, _]) -> case lists:prefix(\"bad@\", atom_to_list(N)) of true -> no; _ -> ok end end.");
    const std::string bad = "bad@" + cluster().host;
    tool_result r = nodejoin({"-v", name(0), name(1), bad, name(2)});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("no\nUnable to attach node " + bad + " to the system (-5)\n", r.err);
    EXPECT_EQ("Initializing node communication\nConnecting to " + name(0) + "\nConnected to node " + name(0) +
                  "\nAttaching node " + name(1) + "\nNode " + name(1) + " attached\nAttaching node " + bad + "\n",
              r.out);
    EXPECT_EQ("oam:attach(" + name(1) + ",false)\noam:attach(" + bad + ",false)\n", calls(0));
    EXPECT_EQ("", calls(1));
    EXPECT_EQ("", calls(2));
}

// In the stop phase an unreachable node is reported on standard error and skipped, and a node that
// drops the connection instead of replying is still reported as stopped; the run still ends with
// status 0.
TEST_F(Nodejoin, StopNodesGoesOnPastUnreachableAndClosingNodes)
{
    std::string absent = "absent@" + cluster().host;
    // b closes the connection instead of replying: still reported as stopped.
    nodes[1]->on("oam", "stop_node",
                 "fun(_) -> erlang:disconnect_node(fixture:caller()), receive after infinity -> ok end end.");
    tool_result r = nodejoin({"-v", "-i", name(0), absent, name(1), name(2)});
    EXPECT_EQ(0, r.status);
    // -v: the reason follows, with the names the port mapper has.
    const std::string reason = "Reason: the port mapper on " + cluster().host + " has no node named absent; it has: ";
    // Only the start of standard error is compared, up to the end of the reason, because the list
    // of names the port mapper gives depends on what runs on the host.
    EXPECT_EQ("Node " + absent + " is unreachable (-3)\n" + reason, r.err.substr(0, r.err.find(reason) + reason.size()));
    // The port mapper's list names node b by its short name, the part before '@'.
    EXPECT_NE(std::string::npos, r.err.find(name(1).substr(0, name(1).find('@'))));
    EXPECT_NE(std::string::npos, r.out.find("Connecting to node " + absent + "\nConnecting to node " + name(1) +
                                            "\nStopping node " + name(1) + "\nNode " + name(1) + " stopped\n"));
    EXPECT_EQ("oam:stop_node()\n", calls(1));
    EXPECT_EQ("oam:stop_node()\n", calls(2));
}

// A name without '@' gives -1; a well-formed name that the port mapper on the host does not know
// gives -3.
TEST_F(Nodejoin, UnreachableFirstNode)
{
    struct {
        std::string node;
        std::string err;
    } cases[] = {
        {"nohost", "Node nohost is unreachable (-1)"},
        {"absent@" + cluster().host, "Node absent@" + cluster().host + " is unreachable (-3)"},
    };
    for (const auto &c : cases) {
        tool_result r = nodejoin({"-i", c.node});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.err, r.err);  // no newline
        EXPECT_EQ("", r.out);
    }
}

// A readable cookie that does not match the cluster's ends in a refused handshake, reported like a
// name without a host, with -1.
TEST_F(Nodejoin, WrongCookieIsRefusedHandshake)
{
    std::string home = temp_path("otherhome");
    mkdir(home.c_str(), 0700);
    write_file(home + "/.erlang.cookie", "wrongcookie\n");
    chmod((home + "/.erlang.cookie").c_str(), 0400);  // as Erlang wants it: no warning
    tool_result r = nodejoin({"-i", name(0)}, {"HOME=" + home});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Node " + name(0) + " is unreachable (-1)", r.err);
}

// A 2000-character cookie makes the start of node communication fail before any node is contacted.
TEST_F(Nodejoin, OverlongCookieFailsInitialisation)
{
    std::string home = temp_path("longcookie");
    mkdir(home.c_str(), 0700);
    write_file(home + "/.erlang.cookie", std::string(2000, 'k'));
    chmod((home + "/.erlang.cookie").c_str(), 0400);  // as Erlang wants it: no warning
    tool_result r = nodejoin({"-i", name(0)}, {"HOME=" + home});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Can't initialize node communication", r.err);
}

// The same run is silent on standard error without ERL_DEBUG_DIST; with ERL_DEBUG_DIST=5 its trace
// names the node it connects to, and the run still succeeds.
TEST_F(Nodejoin, DistributionTraceFollowsErlDebugDist)
{
    tool_result quiet = nodejoin({"-k", "-i", name(0)});
    EXPECT_EQ("", quiet.err);
    tool_result traced = nodejoin({"-k", "-i", name(0)}, {"ERL_DEBUG_DIST=5"});
    EXPECT_EQ(0, traced.status);
    EXPECT_NE(std::string::npos, traced.err.find(name(0))) << traced.err;
}

// The reference node does the real thing with Mnesia.
TEST(NodejoinRefnode, InitialiseAttachAndReinitialise)
{
    // The reference nodes carry out the calls with Mnesia, so the checks below read Mnesia's
    // running_db_nodes rather than a call log.
    erl_node a("ra", node_kind::refnode), b("rb", node_kind::refnode), c("rc", node_kind::refnode);
    // The first three runs use -k so the reference nodes keep running for the later steps.
    tool_result r = run_tool(tool_path("nodejoin"), {"-k", "-i", a.name(), b.name()});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("[" + a.name() + "," + b.name() + "]",
              a.eval("lists:sort(mnesia:system_info(running_db_nodes))."));
    // Attach mode: c joins the system that a is running, and c then sees a among Mnesia's running
    // nodes.
    r = run_tool(tool_path("nodejoin"), {"-k", a.name(), c.name()});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("true", c.eval("lists:member('" + a.name() + "', mnesia:system_info(running_db_nodes))."));
    // A second initialisation without force is refused by the node.
    r = run_tool(tool_path("nodejoin"), {"-k", "-i", a.name(), b.name()});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Unable to initialize system (-5)\n")) << r.err;
    // With -f, initialisation is accepted again even though the database already exists.
    r = run_tool(tool_path("nodejoin"), {"-f", "-i", a.name()});
    EXPECT_EQ(0, r.status) << r.err;
}

}  // namespace
