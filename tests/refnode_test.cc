// SPDX-License-Identifier: Apache-2.0
// The reference node's own behaviour: its services run under a supervisor that
// restarts a killed server, and its journal names every call, upload and
// restart.
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// One reference node with a database, a lookup table cc and an event in its log.
class Refnode : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        node = std::make_unique<erl_node>("rn", node_kind::refnode);
        ASSERT_EQ("ok", node->eval("oam:initialize_system(['" + node->name() + "'])."));
        std::string text = temp_path("cc.txt"), data = temp_path("cc.dat");
        write_file(text, "46\tSweden\n4687\tStockholm\n");
        tool_result r = run_tool(tool_path("mapbuild"), {"-t", "prefix", "-o", data, "cc", text});
        ASSERT_EQ(0, r.status) << r.err;
        r = tool({"mapadm", "-i", data});
        ASSERT_EQ(0, r.status) << r.err;
        ASSERT_EQ("ok", node->eval("refnode_log:append(event, [{severity, info}], \"node started\")."));
    }
    static void TearDownTestSuite() { node.reset(); }

    // The tool args[0] run against the node, once the node has seen it go.
    static tool_result tool(std::vector<std::string> args)
    {
        std::string program = tool_path(args[0]);
        args.erase(args.begin());
        args.push_back(node->name());
        tool_result r = run_tool(program, args);
        node->wait_no_callers();
        return r;
    }

    static std::string journal()
    {
        std::string path = node->eval("refnode_journal:path().");
        return read_file(path.substr(1, path.size() - 2));
    }

    static std::unique_ptr<erl_node> node;
};
std::unique_ptr<erl_node> Refnode::node;

// Each registered server of the node killed outright, and then a tool run that
// needs it: the supervisor has started it again, the run works, and the
// journal tells both.
TEST_F(Refnode, SurvivesAKilledServer)
{
    std::string reg = temp_path("reg.cfg"), update = temp_path("update.txt");
    write_file(reg, std::string(300000, 'r'));
    write_file(update, "46\tSverige\n");
    const struct {
        const char *server;
        std::vector<std::string> run;
        std::string out;
    } cases[] = {
        {"hook", {"mapadm", "-l", "cc", "46871234"}, "4687\tStockholm\n"},
        {"refnode_upload", {"cfgpush", "-r", reg}, ""},
        {"refnode_receivers", {"mapadm", "-u", update, "cc"}, ""},
        {"refnode_requests", {"mapadm", "-H"}, "or creates it.\n"},
        {"refnode_log_owner", {"recview", "-s", "-t", "event"}, " node started\n"},
        {"refnode_senders", {"recview", "-s", "-t", "event"}, " node started\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.server);
        std::string killed = kill_registered(*node, c.server);
        ASSERT_EQ('<', killed[0]) << killed;
        tool_result r = tool(c.run);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        ASSERT_GE(r.out.size(), c.out.size());
        EXPECT_EQ(c.out, r.out.substr(r.out.size() - c.out.size()));
        std::string j = journal();
        EXPECT_NE(std::string::npos, j.find(" " + std::string(c.server) + " " + killed +
                                            " ended: killed; the supervisor restarts it\n"))
            << j;
    }
    EXPECT_EQ("{ok,{reg_config,300000}}", node->eval("{ok, [{_, K, _, C}]} = {ok, mnesia:dirty_read(loaded_config, "
                                                     "reg_config)}, {ok, {K, byte_size(C)}}."));
    EXPECT_EQ("\"46\\tSverige\"", node->eval("hook:x_lookup(cc, \"46123\")."));
}

// A listing whose work fails partway (its third entry holds no text): the tool
// gets what was sent before the failure and then waits out its 30 s, as it
// always has; the journal names the request, its worker and the failure.
TEST_F(Refnode, FailedRequestIsInTheJournal)
{
    ASSERT_EQ("ok", node->eval("mnesia:dirty_write({map_table, broken, exact, 3, 1, never, never}),"
                               " V = binary:copy(<<$v>>, 10000),"
                               " mnesia:dirty_write({map_entry, {broken, <<\"a\">>}, V}),"
                               " mnesia:dirty_write({map_entry, {broken, <<\"b\">>}, V}),"
                               " mnesia:dirty_write({map_entry, {broken, <<\"c\">>}, no_text})."));
    size_t before = journal().size();
    tool_result r = run_tool(tool_path("mapadm"), {"-v", "-L", "broken", node->name()}, {}, "", 120);
    node->eval("[mnesia:dirty_delete(map_entry, {broken, K}) || K <- [<<\"a\">>, <<\"b\">>, <<\"c\">>]],"
               " mnesia:dirty_delete(map_table, broken).");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("a\t" + std::string(10000, 'v') + "\n", r.out);
    EXPECT_EQ("Reason: no message of the listing from hook within 30 s\n", r.err);
    std::string j = journal().substr(before);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(j, m, std::regex(" request of <[0-9.]+> of c[0-9_a-f]+@\\S+: \\[dump,broken\\], "
                                                   "served by (<[0-9.]+>)\n")))
        << j;
    EXPECT_NE(std::string::npos, j.find(" hook " + m[1].str() + " ended: {badarg,")) << j;
}

// A tool's calls and replies, and its upload from start to end with the bytes
// received, each on a line of the node's journal.
TEST_F(Refnode, JournalNamesCallsAndUploads)
{
    std::string reg = temp_path("reg.cfg");
    write_file(reg, std::string(300000, 'j'));
    size_t before = journal().size();
    tool_result r = tool({"cfgpush", "-r", reg});
    ASSERT_EQ(0, r.status) << r.err;
    std::string j = journal().substr(before);
    std::smatch m;
    // c<pid>@host: the tool's node name; the temporary file is the tool's choice.
    ASSERT_TRUE(std::regex_search(j, m, std::regex(" upload (\\S+): start, for <[0-9.]+> of (c[0-9_a-f]+@\\S+) "
                                                   "\\(configuration\\)\n")))
        << j;
    const std::string tmp = m[1], tool_node = m[2];
    for (const std::string &line : {
             // a call without the tool's pid shows no caller
             std::string(" call: oam:get_load_node()\n"),
             " reply: oam:get_load_node() -> " + node->name() + "\n",
             " call of " + tool_node + ": oam:load_distribute_init(",
             " upload " + tmp + ": end, 300000 bytes in 2 chunks\n",
             " call: oam:load([{reg_config,\"" + reg + "\",\"" + tmp + "\"}])\n",
             " reply: oam:load([{reg_config,\"" + reg + "\",\"" + tmp + "\"}]) -> ok\n",
         })
        EXPECT_NE(std::string::npos, j.find(line)) << line << "\n" << j;
}

}  // namespace

namespace {

// Asked to stop (nodejoin without -k), a node stops for good: stopping its
// services while its journal is in the default place holds nothing up.
TEST(RefnodeStop, StopsWhenAsked)
{
    erl_node n("rs", node_kind::refnode);
    tool_result r = run_tool(tool_path("nodejoin"), {"-i", n.name()});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string registered = "name " + n.name().substr(0, n.name().find('@')) + " at port";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((r = run_tool("epmd", {"-names"})).out.find(registered) != std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(std::string::npos, r.out.find(registered)) << r.out;
}

}  // namespace
