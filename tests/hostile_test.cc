// SPDX-License-Identifier: Apache-2.0
// A hostile node: messages over the receive buffers' bounds, floods of the
// message kinds a wait passes over, binaries before announcements,
// acknowledgements from strangers, messages in place of the rex reply. Each
// run ends as the tool's documented behaviour says.
#include <memory>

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

}  // namespace
