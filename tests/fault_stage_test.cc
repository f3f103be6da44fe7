// SPDX-License-Identifier: Apache-2.0
// Faults of the node at each stage of the tools' exchanges: its BEAM killed with
// SIGKILL, or the connection cut by the node. Whatever the stage, the tool ends
// with its stated status and message and keeps what it acknowledged.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// 3 upload chunks: 262144, 262144 and 75712 bytes.
const size_t BIG = 600000;

// NODETOOLS_NET_TICKTIME for the frozen node, and the bounds with a generous margin.
const char TICKTIME[] = "NODETOOLS_NET_TICKTIME=3";
const int TICK_BOUND_S = 3 + 10;
const int SERIES_BOUND_S = 30 + 10;

// One stage: the node's behaviours ({module, function, fun}, "$F" standing for
// kill, cut or freeze), the tool's command line ("$NODE", "$FILE": BIG bytes) and
// how it must end. events: what the node records (cut only; a killed node keeps
// nothing). bound: how long a frozen node may hold the tool: the tick time, or
// the stage's own deadline (the series' 30 s); 0 for a reply-checked call, whose
// 180 s deadline has a test of its own.
struct stage_case {
    const char *stage;
    node_script script;
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::string events;
    int bound = TICK_BOUND_S;
};

const char SELF_MASTER[] = "fun(_) -> node() end.";
const char SPEC[] = "fun(_) -> {ok, spec} end.";
const char FAULT[] = "fun(_) -> fault_fixture:fault($F) end.";

// Chunks of the download: acknowledged, all of them, before the fault.
const char CHUNKS[] = "[<<\"head\\n\">>, binary:copy(<<\"0123456789\">>, 20000), <<\"tail\\n\">>]";
std::string chunks_text()
{
    std::string s = "head\n";
    for (int i = 0; i < 20000; i++)
        s += "0123456789";
    return s + "tail\n";
}

const std::vector<stage_case> &cases()
{
    static const std::string two_chunks = "{chunk,262144}\n{chunk,262144}\n";
    static const std::string all_chunks = "{chunk,262144}\n{chunk,262144}\n{chunk,75712}\neof\n";
    static const std::vector<stage_case> table = {
        // Before the reply of a remote call.
        {"nodejoin: initialisation call", {{"oam", "initialize_system", FAULT}},
         "nodejoin", {"-i", "$NODE"}, 1, "", "Unable to initialize system (-1)\n", "", 0},
        {"nodejoin: attach call", {{"oam", "attach", FAULT}},
         "nodejoin", {"$NODE", "other@nohost"}, 1, "", "Unable to attach node other@nohost to the system (-1)\n",
         "", 0},
        {"cfgpush: master query", {{"oam", "get_load_node", FAULT}},
         "cfgpush", {"-r", "$FILE", "$NODE"}, 1, "", "", ""},
        {"cfgpush: load call",
         {{"oam", "get_load_node", SELF_MASTER},
          {"oam", "load_distribute_init", "fun([S, _, _]) -> upload_fixture:start(S, []) end."},
          {"oam", "load", FAULT}},
         "cfgpush", {"-r", "$FILE", "$NODE"}, 1, "", "Unable to load configuration (-1)\n", all_chunks, 0},
        {"mapadm: lookup", {{"hook", "x_lookup", FAULT}},
         "mapadm", {"-l", "tab", "key", "$NODE"}, 1, "", "mapadm: No responce in rpc\n", ""},
        {"mapadm: check before a load", {{"mapadm", "check_recv", FAULT}},
         "mapadm", {"-i", "$FILE", "$NODE"}, 1, "", "", "", 0},
        {"recview: list", {{"oam", "list_logs", FAULT}},
         "recview", {"-l", "$NODE"}, 1, "", "$NODE: Remote call failed\n", ""},
        {"recview: search spec", {{"oam", "mk_log_search", FAULT}},
         "recview", {"-t", "traffic", "$NODE"}, 1, "", "Could not retreive log: traffic\n", ""},
        {"recview: get_log before its reply", {{"oam", "mk_log_search", SPEC}, {"oam", "get_log", FAULT}},
         "recview", {"-t", "traffic", "$NODE"}, 1, "",
         "Could not read data from the node\nCould not retreive log: traffic\n", ""},

        // Uploads: after the link, in the middle, after eof instead of the normal exit.
        {"cfgpush: upload linked, no reply",
         {{"oam", "get_load_node", SELF_MASTER},
          {"oam", "load_distribute_init", "fun([S, _, _]) -> fault_fixture:receiver(S, $F, link) end."}},
         "cfgpush", {"-r", "$FILE", "$NODE"}, 255, "", "$FILE: Couldn't load file\n", ""},
        {"cfgpush: upload, second chunk",
         {{"oam", "get_load_node", SELF_MASTER},
          {"oam", "load_distribute_init", "fun([S, _, _]) -> fault_fixture:receiver(S, $F, {chunk, 2}) end."}},
         "cfgpush", {"-r", "$FILE", "$NODE"}, 255, "", "$FILE: Couldn't load file\n", two_chunks},
        {"cfgpush: upload, eof without the exit",
         {{"oam", "get_load_node", SELF_MASTER},
          {"oam", "load_distribute_init", "fun([S, _, _]) -> fault_fixture:receiver(S, $F, eof) end."}},
         "cfgpush", {"-r", "$FILE", "$NODE"}, 255, "", "$FILE: Couldn't load file\n", all_chunks},
        {"mapadm: upload linked, no reply",
         {{"mapadm", "receive_file_init", "fun([S | _]) -> fault_fixture:receiver(S, $F, link) end."}},
         "mapadm", {"-u", "$FILE", "tab", "$NODE"}, 1, "", "mapadm: File copy failed\n", ""},
        {"mapadm: upload, second chunk",
         {{"mapadm", "receive_file_init", "fun([S | _]) -> fault_fixture:receiver(S, $F, {chunk, 2}) end."}},
         "mapadm", {"-u", "$FILE", "tab", "$NODE"}, 1, "", "mapadm: File copy failed\n", two_chunks},
        {"mapadm: upload, eof without the exit",
         {{"mapadm", "receive_file_init", "fun([S | _]) -> fault_fixture:receiver(S, $F, eof) end."}},
         "mapadm", {"-u", "$FILE", "tab", "$NODE"}, 1, "", "mapadm: File copy failed\n", all_chunks},

        // Downloads: every acknowledged chunk is in the output.
        {"recview: download",
         {{"oam", "mk_log_search", SPEC},
          {"oam", "get_log", std::string("fun([S | _]) -> fault_fixture:sender(S, ") + CHUNKS + ", $F) end."}},
         "recview", {"-t", "traffic", "$NODE"}, 1, chunks_text(),
         "Could not read data from the node\nCould not retreive log: traffic\n", ""},
        {"recview: follow-mode download",
         {{"oam", "mk_log_search", SPEC},
          {"oam", "get_log", std::string("fun([S | _]) -> fault_fixture:sender(S, ") + CHUNKS + ", $F) end."}},
         "recview", {"-f", "-t", "traffic", "$NODE"}, 1, chunks_text(),
         "Could not read data from the node\nCould not retreive log: traffic\n", ""},

        // mapadm's reply series: what came before the fault is printed, then status 1.
        {"mapadm: status series",
         {{"hook_process", "message", "fun([P | _]) -> fault_fixture:series(P, [\"one\", <<\"two\">>], $F) end."}},
         "mapadm", {"-s", "tab", "$NODE"}, 1, "one\ntwo\n", "", "", SERIES_BOUND_S},
        {"mapadm: listing",
         {{"hook_process", "message", "fun([P | _]) -> fault_fixture:series(P, [<<\"a\">>, <<\"bc\">>], $F) end."}},
         "mapadm", {"-L", "tab", "$NODE"}, 1, "a\nbc\n", "", "", SERIES_BOUND_S},
    };
    return table;
}

// True once process pid has ended (a zombie of ours counts), within a few seconds.
bool dead(pid_t pid)
{
    for (int i = 0; i < 500; i++) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(f, stat);
        size_t paren = stat.rfind(')');
        if (!f || paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class FaultStage : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        file = temp_path("big.cfg");
        write_file(file, pattern(BIG));
        shared = std::make_unique<erl_node>("fc");
        shared->eval("mapadm_fixture:start_hook().");
    }
    static void TearDownTestSuite() { shared.reset(); }

    static void run(const stage_case &c, const std::string &fault, erl_node &n)
    {
        SCOPED_TRACE(std::string(c.stage) + " (" + fault + ")");
        auto subst = [&](const std::string &s) {
            return replace_all(replace_all(replace_all(s, "$FILE", file), "$NODE", n.name()), "$F", fault);
        };
        // A killed or frozen node keeps nothing, and no tool is left to go from it.
        auto start = std::chrono::steady_clock::now();
        run_row(n, c.script, c.tool, c.args, c.status, c.out, c.err, subst, fault == "cut", {TICKTIME});
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (fault == "freeze") {
            EXPECT_LT(took.count(), c.bound);
        }
        if (fault == "cut") {
            EXPECT_EQ(c.events, recorded(n.log(), log_part::events));
        }
    }

    static std::string file;
    static std::unique_ptr<erl_node> shared;
};
std::string FaultStage::file;
std::unique_ptr<erl_node> FaultStage::shared;

TEST_F(FaultStage, ConnectionCutByTheNode)
{
    for (const auto &c : cases())
        run(c, "cut", *shared);
}

// Each run kills its node: a fresh node for each.
TEST_F(FaultStage, NodeKilled)
{
    for (const auto &c : cases()) {
        erl_node n("fk");
        n.eval("mapadm_fixture:start_hook().");
        run(c, "kill", n);
        EXPECT_TRUE(dead(n.pid())) << c.stage;  // the fault did strike
    }
}

// A node that freezes while the tool waits: nothing arrives, not even a tick,
// and the tool ends as if the node had closed the connection, within the tick
// time (or the series' deadline). Each run freezes its node: a fresh node for each.
TEST_F(FaultStage, NodeFrozen)
{
    for (const auto &c : cases()) {
        if (c.bound == 0)
            continue;
        erl_node n("ff");
        n.eval("mapadm_fixture:start_hook().");
        run(c, "freeze", n);
    }
}

// nodejoin -v -i A B C D: while A is being stopped it kills B and then itself
// with SIGKILL; C cuts the connection instead of answering; D stops. Each of A
// and C counts as stopped, B is unreachable, and the run still succeeds.
TEST(FaultStopNodes, KilledAndCutNodesBetweenTheNodes)
{
    erl_node a("fsa"), b("fsb"), c("fsc"), d("fsd");
    a.on("oam", "stop_node",
         "fun(_) -> fault_fixture:kill_node('" + b.name() + "'), fault_fixture:wait_unregistered('" + b.name() +
             "'), fault_fixture:fault(kill) end.");
    c.on("oam", "stop_node", "fun(_) -> fault_fixture:fault(cut) end.");
    tool_result r = run_tool(tool_path("nodejoin"), {"-v", "-i", a.name(), b.name(), c.name(), d.name()});
    EXPECT_EQ(0, r.status);
    // -v: the reason follows, with the names the port mapper still has.
    const std::string alive = b.name().substr(0, b.name().find('@'));
    const std::string head = "Node " + b.name() + " is unreachable (-3)\nReason: the port mapper on " +
                             cluster().host + " has no node named " + alive + "; it has: ";
    EXPECT_EQ(head, r.err.substr(0, head.size()));
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n') - 1) << r.err;
    auto stopped = [](const std::string &n) {
        return "Connecting to node " + n + "\nStopping node " + n + "\nNode " + n + " stopped\n";
    };
    EXPECT_EQ("Initializing node communication\nConnecting to " + a.name() + "\nConnected to node " + a.name() +
                  "\nInitialize system\nSystem initialized\nClosing connection to " + a.name() +
                  "\nStopping nodes\n" + stopped(a.name()) + "Connecting to node " + b.name() + "\n" +
                  stopped(c.name()) + stopped(d.name()),
              r.out);
    EXPECT_TRUE(dead(a.pid()));
    EXPECT_TRUE(dead(b.pid()));
    EXPECT_NE(std::string::npos, c.log().find(" oam:stop_node()"));
    EXPECT_NE(std::string::npos, d.log().find(" oam:stop_node()"));
}

}  // namespace
