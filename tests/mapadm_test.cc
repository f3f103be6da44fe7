// SPDX-License-Identifier: Apache-2.0
// mapadm against a fixture node that records every call, upload and message to
// hook, and against reference nodes that keep real tables in Mnesia.
// Every mapadm is the C node c42: a run starts only after the node saw the
// previous one go.
#include <sys/stat.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The exact stderr the tool must print for every rejected command line; it is compared byte for
// byte, so each space, trailing blank and line break in it counts.
const char USAGE[] =
    "Usage: mapadm [-v] -e TabName RunningNode\n"
    "       mapadm [-v] -h TabName RunningNode\n"
    "       mapadm [-v] -i DataFile RunningNode\n"
    "       mapadm [-v] -L TabName RunningNode\n"
    "       mapadm [-v] -l TabName Key RunningNode\n"
    "       mapadm [-v] [-I] -u TextFile TabName RunningNode \n"
    "       mapadm [-v] -H RunningNode\n\n\n"
    "-e TabName\n    Clear the cache for the table TabName\n"
    "-h TabName\n    \"Hup\" a table. Make the table to reinititialize itself.\n"
    "-i DataFile\n    Initialize a table with data from DataFile. The data will be\n"
    "    automatically replicated on all frontend nodes. DataFile is\n"
    "    produced with mapbuild(1).\n"
    "-L TabName\n    Print the contents of a table to stdout.\n"
    "-l TabName Key\n    Lookup an entry in a table, the key is value in the first column\n"
    "    in the original TextFile.  \n"
    "-u TextFile TabName\n    Update TabName with data from TextFile\n"
    "-I Ignore syntax errors in update file-H\n"
    "    Provide help on table types and their formats\n"
    "-v\n    Verbose\n\n";

// The whole stderr expected, with status 2, when the command line is accepted but no cookie can be
// read from the home directory.
const char NO_COOKIE[] = "$HOME/.erlang.cookie not found or with wrong permissions\n";

// A receiver that takes the upload and answers with the handle "h1".
const char RECEIVER[] = "fun([Self | _]) -> mapadm_fixture:receiver(Self, \"h1\") end.";
// Closes the tool's connection instead of answering.
const char HANG_UP[] =
    "fun(_) -> erlang:disconnect_node(fixture:caller()), receive after infinity -> ok end end.";

// One run: the scripted behaviours {module, function, fun}, the command line and
// what it must give, and the events the node records ("$SELF": the tool's pid,
// "$NODE": the node's name, "$FILE": a file holding "k1=v1").
struct run_case {
    // Behaviours installed on the fixture node for this row; rows with {} rely on the node's own
    // answers, e.g. "-v -e tab" expects "cache cleared" with no clear_cache behaviour given.
    node_script script;
    // May hold $NODE and $FILE, which subst replaces before the run, since check hands subst to
    // run_row.
    std::vector<std::string> args;
    // Expected exit status: 0 on success, 1 when the node or the reply series fails, 2 for usage
    // and cookie errors (see the tests below).
    int status;
    // The expected stdout and stderr, and the node's recorded events as one line per event; each
    // is passed through subst before it is compared.
    std::string out, err, events;
};

// One fixture node is shared by the whole suite and reset before each test, so every row's events
// come only from its own run.
class Mapadm : public testing::Test {
protected:
    // Runs once before the first test; the hook must be started on the node before any run, since
    // the tool's calls go to it.
    static void SetUpTestSuite()
    {
        node = std::make_unique<erl_node>("ma");
        node->eval("mapadm_fixture:start_hook().");
        // The text "k1=v1" reappears in every expected {upload,...} event, so changing it means
        // changing those rows too.
        file = temp_path("upload");
        write_file(file, "k1=v1");
    }
    // Drops the shared node after the suite's last test.
    static void TearDownTestSuite() { node.reset(); }
    // Clears the scripted behaviours and the event log, so nothing from an earlier test leaks into
    // the events a row checks.
    void SetUp() override { node->reset(); }

    // Replacements run in order. Every mapadm connects as c42, so the tool's pid is shown as
    // "<c42@host>"; for example
    // "mapadm:check_recv()\nmapadm:receive_file_init($SELF,'',initialize)" becomes
    // "...receive_file_init(<c42@host>,'',initialize)".
    static std::string subst(const std::string &s)
    {
        std::string r = replace_all(s, "$SELF", "<c42@" + cluster().host + ">");
        r = replace_all(r, "$NODE", node->name());
        return replace_all(r, "$FILE", file);
    }

    // Runs the tool, then waits until the node has no callers left, so the next run, which also
    // connects as c42, does not find that name still in use.
    static tool_result mapadm(const std::vector<std::string> &args,
                              const std::vector<std::string> &env = {})
    {
        tool_result r = run_tool(tool_path("mapadm"), args, env);
        node->wait_no_callers();
        return r;
    }

    // Runs each row through run_row, which checks status, stdout and stderr. The log is read only
    // after the run, so the events compared include every call, upload and message of that row.
    static void check(const std::vector<run_case> &cases)
    {
        for (const auto &c : cases) {
            // The trace shows the arguments before substitution, which keeps $NODE and $FILE
            // readable in failure output.
            SCOPED_TRACE(testing::PrintToString(c.args));
            run_row(*node, c.script, "mapadm", c.args, c.status, c.out, c.err, subst);
            EXPECT_EQ(subst(c.events), recorded(node->log()));
        }
    }

    static std::unique_ptr<erl_node> node;
    static std::string file;
};
std::unique_ptr<erl_node> Mapadm::node;
std::string Mapadm::file;

// Every bad command line is run twice, with the cluster's home and with a home that has no cookie.
// Both runs must give status 2 and USAGE alone, which shows that parsing happens before the cookie
// is read and before any connection.
TEST_F(Mapadm, CommandLineErrorsShowUsageBeforeCookieOrConnection)
{
    // For example {"-L","-e","A","B","$NODE"}: the last command, -e, takes one operand, so B is an
    // extra operand and the usage text follows.
    const std::vector<std::string> cases[] = {
        {},
        {"$NODE"},                               // no command
        {"-v", "-I", "$NODE"},                   // still no command
        {"-x", "-H", "$NODE"},                   // unknown option
        {"-H", "-x", "$NODE"},
        {"-:", "$NODE"},
        {"-e"},                                  // -e without its table name
        {"-v", "-e"},
        {"-e", "tab"},                           // operand counts, command by command
        {"-e", "tab", "extra", "$NODE"},
        {"-H"},
        {"-H", "extra", "$NODE"},
        {"-h", "$NODE"},
        {"-i", "$NODE"},
        {"-i", "data", "extra", "$NODE"},
        {"-L", "$NODE"},
        {"-s", "$NODE"},
        {"-s", "tab", "extra", "$NODE"},
        {"-l", "tab", "$NODE"},
        {"-l", "tab", "key", "extra", "$NODE"},
        {"-u", "file", "$NODE"},
        {"-u", "file", "tab", "extra", "$NODE"},
        {"-L", "-e", "A", "B", "$NODE"},         // the last command, -e, takes one operand
        {"-e", "A", "-l", "B", "$NODE"},
        {"-H", "$NODE", "-v"},                   // options end at the first operand
    };
    // An empty home with no cookie file: if the tool read the cookie before checking its
    // arguments, these runs would print NO_COOKIE instead of USAGE.
    std::string no_cookie_home = temp_path("nocookie");
    mkdir(no_cookie_home.c_str(), 0700);
    // Records connections as well as calls, so the empty log checked at the end also shows that no
    // connection was made.
    node->eval("mapadm_fixture:watch_connections().");
    for (const auto &c : cases) {
        std::vector<std::string> args;
        for (const auto &a : c)
            args.push_back(subst(a));
        SCOPED_TRACE(testing::PrintToString(args));
        for (const std::string &home : {cluster().home, no_cookie_home}) {
            tool_result r = mapadm(args, {"HOME=" + home});
            EXPECT_EQ(2, r.status);
            EXPECT_EQ("", r.out);
            EXPECT_EQ(USAGE, r.err);  // no line of the scanner's own
        }
    }
    // Watching stops before the log is read, so the final check sees only what the bad runs did.
    node->eval("mapadm_fixture:stop_watching().");
    EXPECT_EQ("", recorded(node->log()));  // neither a call nor a connection
}

// "-H RunningNode" is a valid command line, so the cookie check is reached. Both an empty HOME
// directory and the bare "HOME" entry must end with status 2 and only NO_COOKIE on stderr.
TEST_F(Mapadm, MissingCookieAfterAcceptedCommandLine)
{
    std::string empty_home = temp_path("home");
    mkdir(empty_home.c_str(), 0700);
    for (const std::string &env : {"HOME=" + empty_home, std::string("HOME")}) {
        tool_result r = mapadm({"-H", node->name()}, {env});
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(NO_COOKIE, r.err);
    }
}

// A name with no host part and a node absent from the cluster's host give the same one-line
// message, with status 1 and nothing on stdout.
TEST_F(Mapadm, UnreachableNode)
{
    for (const std::string &name : {std::string("nohostpart"), "absent@" + cluster().host}) {
        tool_result r = mapadm({"-s", "tab", name});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("mapadm: Node is unreachable\n", r.err);
    }
}

// The event order is check_recv (only for -i), then receive_file_init with the tool's pid, the
// table ('' for -i) and the mode, then the upload to the receiver, then handle_received_file with
// the handle. For -u it also gets a leading 0 or 1, and -I makes it 1.
TEST_F(Mapadm, UploadsSendSelfTableAndModeThenTheHandle)
{
    // What the receiver records: the handle "h1" it answered with, and the file's text.
    const char *upload = "{upload,\"h1\",\"k1=v1\"}\n";
    check({
        {{{"mapadm", "receive_file_init", RECEIVER}},
         {"-v", "-i", "$FILE", "$NODE"}, 0, "mapadm: File installed \n", "",
         std::string("mapadm:check_recv()\nmapadm:receive_file_init($SELF,'',initialize)\n") + upload +
             "mapadm:handle_received_file(\"h1\",$SELF,'',initialize)\n"},
        // -I changes nothing for -i.
        {{{"mapadm", "receive_file_init", RECEIVER}},
         {"-I", "-i", "$FILE", "$NODE"}, 0, "", "",
         std::string("mapadm:check_recv()\nmapadm:receive_file_init($SELF,'',initialize)\n") + upload +
             "mapadm:handle_received_file(\"h1\",$SELF,'',initialize)\n"},
        {{{"mapadm", "receive_file_init", RECEIVER}},
         {"-u", "$FILE", "tab", "$NODE"}, 0, "", "",
         std::string("mapadm:receive_file_init($SELF,tab,update)\n") + upload +
             "mapadm:handle_received_file(0,\"h1\",$SELF,tab,update)\n"},
        {{{"mapadm", "receive_file_init", RECEIVER}},
         {"-v", "-I", "-u", "$FILE", "tab", "$NODE"}, 0, "mapadm: Update installed \n", "",
         std::string("mapadm:receive_file_init($SELF,tab,update)\n") + upload +
             "mapadm:handle_received_file(1,\"h1\",$SELF,tab,update)\n"},
    });
}

TEST_F(Mapadm, UploadFailures)
{
    // The events of any -i run that gets past check_recv and calls receive_file_init.
    const std::string init_calls = "mapadm:check_recv()\nmapadm:receive_file_init($SELF,'',initialize)\n";
    // In each row the last expected event is the last step reached. For example, check_recv
    // answering "busy" records only check_recv, prints "mapadm: busy" and ends with status 1.
    check({
        // check_recv must answer ok; nothing is uploaded otherwise.
        {{{"mapadm", "check_recv", "fun(_) -> \"busy\" end."}},
         {"-i", "$FILE", "$NODE"}, 1, "", "mapadm: busy\n", "mapadm:check_recv()\n"},
        {{{"mapadm", "check_recv", "fun(_) -> {error, 1} end."}},
         {"-i", "$FILE", "$NODE"}, 1, "", "mapadm: {error, 1}\n", "mapadm:check_recv()\n"},
        {{{"mapadm", "check_recv", "fun(_) -> [1000] end."}},
         {"-i", "$FILE", "$NODE"}, 1, "", "", "mapadm:check_recv()\n"},
        // An unreadable file: no call for -u; -i has made check_recv already.
        {{}, {"-u", "/nonexistent/file", "tab", "$NODE"}, 1, "", "mapadm: File copy failed\n", ""},
        {{}, {"-i", "/nonexistent/file", "$NODE"}, 1, "", "mapadm: File copy failed\n",
         "mapadm:check_recv()\n"},
        // The node refuses the upload: a reply without a link.
        {{{"mapadm", "receive_file_init", "fun(_) -> \"refused\" end."}},
         {"-i", "$FILE", "$NODE"}, 1, "", "mapadm: File copy failed\n", init_calls},
        // A handle that is not a text: the term, then the message on the same line.
        {{{"mapadm", "receive_file_init", "fun([S | _]) -> mapadm_fixture:receiver(S, {h, 1}) end."}},
         {"-i", "$FILE", "$NODE"}, 1, "", "mapadm: {h, 1}mapadm: File copy failed\n",
         init_calls + "{upload,{h,1},\"k1=v1\"}\n"},
        {{{"mapadm", "receive_file_init", RECEIVER},
          {"mapadm", "handle_received_file", "fun(_) -> \"Bad data file\" end."}},
         {"-v", "-i", "$FILE", "$NODE"}, 1, "", "mapadm: Bad data file\n",
         init_calls + "{upload,\"h1\",\"k1=v1\"}\nmapadm:handle_received_file(\"h1\",$SELF,'',initialize)\n"},
        {{{"mapadm", "receive_file_init", RECEIVER},
          {"mapadm", "handle_received_file", "fun(_) -> {badrpc, nodedown} end."}},
         {"-v", "-u", "$FILE", "tab", "$NODE"}, 1, "", "mapadm: {badrpc, nodedown}\n",
         "mapadm:receive_file_init($SELF,tab,update)\n{upload,\"h1\",\"k1=v1\"}\n"
         "mapadm:handle_received_file(0,\"h1\",$SELF,tab,update)\n"},
        // A table name too long for an atom cannot be sent.
        {{}, {"-u", "$FILE", std::string(256, 't'), "$NODE"}, 1, "", "mapadm: File copy failed\n", ""},
    });
}

// A lookup prints the reply followed by a newline. not_found gives status 1, and only -v prints
// it. Replies such as [1000] or [$a, 0, $b] give status 1 with a lone newline. The error of -e
// goes to stdout, while reopen's refusal goes to stderr.
TEST_F(Mapadm, LookupClearCacheAndReopen)
{
    // In "-eT" the operand is attached to the option; the table reaches the node as the quoted
    // atom 'T'.
    check({
        {{{"hook", "x_lookup", "fun(_) -> [\"some key\", $\\t, <<\"value\">>] end."}},
         {"-l", "tab", "some key", "$NODE"}, 0, "some key\tvalue\n", "", "hook:x_lookup(tab,\"some key\")\n"},
        {{{"hook", "x_lookup", "fun(_) -> [] end."}},
         {"-l", "tab", "k", "$NODE"}, 0, "\n", "", "hook:x_lookup(tab,\"k\")\n"},
        {{{"hook", "x_lookup", "fun(_) -> not_found end."}},
         {"-l", "tab", "k", "$NODE"}, 1, "", "", "hook:x_lookup(tab,\"k\")\n"},
        {{{"hook", "x_lookup", "fun(_) -> not_found end."}},
         {"-v", "-l", "tab", "k", "$NODE"}, 1, "", "mapadm: not_found\n", "hook:x_lookup(tab,\"k\")\n"},
        {{{"hook", "x_lookup", "fun(_) -> {error, no_such_table} end."}},
         {"-v", "-l", "tab", "k", "$NODE"}, 1, "", "mapadm: {error, no_such_table}\n",
         "hook:x_lookup(tab,\"k\")\n"},
        {{{"hook", "x_lookup", "fun(_) -> [1000] end."}},
         {"-l", "tab", "k", "$NODE"}, 1, "\n", "", "hook:x_lookup(tab,\"k\")\n"},
        {{{"hook", "x_lookup", "fun(_) -> [$a, 0, $b] end."}},
         {"-l", "tab", "k", "$NODE"}, 1, "\n", "", "hook:x_lookup(tab,\"k\")\n"},
        // The node hanging up during the lookup: FaultStage (the lookup stage);
        // a table name too long for an atom: BadInput.LongTextsAndTableNames.

        // The table name is the argument of -e; any atom is success.
        {{}, {"-v", "-e", "tab", "$NODE"}, 0, "mapadm: cache cleared\n", "", "hook:clear_cache(tab)\n"},
        {{{"hook", "clear_cache", "fun(_) -> done end."}},
         {"-eT", "$NODE"}, 0, "", "", "hook:clear_cache('T')\n"},
        {{{"hook", "clear_cache", "fun(_) -> {error, no} end."}},
         {"-e", "tab", "$NODE"}, 1, "mapadm: error {error, no}\n", "", "hook:clear_cache(tab)\n"},
        {{{"hook", "clear_cache", "fun(_) -> \"ok\" end."}},
         {"-v", "-e", "tab", "$NODE"}, 1, "mapadm: error \"ok\"\n", "", "hook:clear_cache(tab)\n"},
        {{{"hook", "clear_cache", HANG_UP}},
         {"-e", "tab", "$NODE"}, 1, "", "mapadm: No responce in rpc\n", "hook:clear_cache(tab)\n"},

        // Any reply to reopen is success, except a call that never ran or a refusal.
        {{}, {"-v", "-h", "T", "$NODE"}, 0, "mapadm: T hupped\n", "", "hook:reopen('T')\n"},
        {{{"hook", "reopen", "fun(_) -> {error, no_such_table} end."}},
         {"-v", "-h", "T", "$NODE"}, 1, "", "mapadm: {error, no_such_table}\n", "hook:reopen('T')\n"},
        {{{"hook", "reopen", "fun(_) -> {error, a, b} end."}},
         {"-v", "-h", "T", "$NODE"}, 0, "mapadm: T hupped\n", "", "hook:reopen('T')\n"},
        {{{"hook", "reopen", "fun(_) -> exit(boom) end."}},
         {"-v", "-h", "T", "$NODE"}, 1, "", "mapadm: {badrpc, {'EXIT', boom}}\n", "hook:reopen('T')\n"},
        {{{"hook", "reopen", HANG_UP}},
         {"-h", "T", "$NODE"}, 1, "", "mapadm: No responce in rpc\n", "hook:reopen('T')\n"},

        // The last command option wins.
        {{}, {"-L", "-e", "A", "$NODE"}, 0, "", "", "hook:clear_cache('A')\n"},
    });
}

// Each command sends one request to hook_process:message, and the tool prints each text message
// (string, binary or nested list) on its own line. Another atom such as eof, any, done or ok ends
// the series with status 0. Other terms, an unlinked exit or an over-long binary end it with
// status 1.
TEST_F(Mapadm, ReplySeries)
{
    // The expected request for -L is dump with the table; -s sends debug_status with 0, or 1 under
    // -v, as the third row shows.
    const char *dump = "hook_process:message($SELF,dump,tab)\n";
    const char *status = "hook_process:message($SELF,debug_status,tab,0)\n";
    const char *help = "hook_process:message($SELF,mapbuild_help)\n";
    // Builds a script whose message behaviour runs body with P bound to the tool's pid, the first
    // argument of the call.
    auto reply = [](const std::string &body) {
        return node_script{
            {"hook_process", "message", "fun([P | _]) -> " + body + " end."}};
    };
    // A 30000-byte binary prints in full, but a 40000-byte one ends the run with status 1 after
    // only the lines that came before it.
    check({
        {reply("P ! <<\"a\">>, P ! <<>>, P ! <<\"bc\">>, P ! eof"),
         {"-L", "tab", "$NODE"}, 0, "a\n\nbc\n", "", dump},
        {reply("P ! binary:copy(<<$x>>, 30000), P ! <<\"k\\tv\\nk2\\tv2\">>, P ! any"),
         {"-L", "tab", "$NODE"}, 0, std::string(30000, 'x') + "\nk\tv\nk2\tv2\n", "", dump},
        {reply("P ! \"line 1\", P ! <<\"line 2\">>, P ! [<<\"li\">>, \"ne\", [$\\s, $3]], P ! done"),
         {"-v", "-s", "tab", "$NODE"}, 0, "line 1\nline 2\nline 3\n", "",
         "hook_process:message($SELF,debug_status,tab,1)\n"},
        {reply("P ! \"help\", P ! ok"), {"-H", "$NODE"}, 0, "help\n", "", help},
        // The last command option wins.
        {reply("P ! eof"), {"-e", "A", "-L", "B", "$NODE"}, 0, "", "",
         "hook_process:message($SELF,dump,'B')\n"},

        // Failures of the series.
        {reply("P ! \"before\", link(P), exit(boom)"),
         {"-s", "tab", "$NODE"}, 1, "before\n", "The node closed the connection\n", status},
        {reply("link(P), exit(boom)"),
         {"-L", "tab", "$NODE"}, 1, "", "The node closed the connection\n", dump},
        {reply("exit(P, kill)"), {"-H", "$NODE"}, 1, "", "", help},
        {reply("P ! \"text\", P ! {error, \"bad\"}"), {"-s", "tab", "$NODE"}, 1, "text\n\n", "", status},
        {reply("P ! 42"), {"-H", "$NODE"}, 1, "\n", "", help},
        {reply("P ! <<\"a\">>, P ! binary:copy(<<$x>>, 40000), P ! eof"),
         {"-L", "tab", "$NODE"}, 1, "a\n", "", dump},
        {reply("P ! {error, \"No such table\"}"),
         {"-L", "tab", "$NODE"}, 1, "", "mapadm: Error: No such table\n", dump},
        {reply("P ! {error, 42}"), {"-L", "tab", "$NODE"}, 1, "\n", "", dump},
        {reply("P ! {error}"), {"-L", "tab", "$NODE"}, 1, "\n", "", dump},
        {reply("P ! \"text\""), {"-L", "tab", "$NODE"}, 1, "", "The node closed the connection\n", dump},
        {reply("P ! {other, \"x\"}"), {"-L", "tab", "$NODE"}, 1, "", "The node closed the connection\n", dump},
        {reply("P ! {}"), {"-L", "tab", "$NODE"}, 1, "", "The node closed the connection\n", dump},
        {reply("P ! self()"), {"-L", "tab", "$NODE"}, 1, "", "The node closed the connection\n", dump},
        {{}, {"-L", std::string(256, 't'), "$NODE"}, 1, "", "mapadm: Can't send message to node \n", ""},
    });
}

// 30000 ms of silence end a series; each message starts the wait afresh. The
// node ticks only every 150 s, so nothing else arrives in between. Under -v the
// end of the wait is explained.
TEST(MapadmSilence, EachWaitIsThirtySecondsAfterTheLastMessage)
{
    // A tick time of 600 s keeps node ticks out of the test; each 16 s gap between messages is
    // under 30 s, so the series stays open until 30 s after "c".
    erl_node quiet("maq", node_kind::fixture, {"-kernel", "net_ticktime", "600"});
    quiet.eval("mapadm_fixture:start_hook().");
    quiet.on("hook_process", "message",
             "fun([P | _]) -> P ! \"a\", timer:sleep(16000), P ! \"b\", timer:sleep(16000), P ! \"c\" end.");
    tool_result r = run_tool(tool_path("mapadm"), {"-v", "-s", "tab", quiet.name()}, {}, "", 120);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("a\nb\nc\n", r.out);
    // No message ends the series after "c", so the run fails with status 1 and -v names the wait
    // that ran out.
    EXPECT_EQ("Reason: no message of the debug status from hook within 30 s\n", r.err);  // -v says what ran out
}

// A live node that ticks every second but never answers (no hook process, or
// one whose processes only link to the tool, one a second): the series still
// ends 30000 ms after the request, since ticks and links do not count as messages.
TEST(MapadmSilence, TicksAndLinksDoNotExtendTheWait)
{
    // "no hook process": the node never starts the hook. "links only": one process a second links
    // to the tool for 60 s and sends nothing.
    const struct {
        const char *what;
        const char *hook;  // the hook process's behaviour, or none
    } cases[] = {
        {"no hook process", nullptr},
        {"links only",
         "fun([P | _]) -> [begin spawn(fun() -> link(P), receive after infinity -> ok end end), "
         "timer:sleep(1000) end || _ <- lists:seq(1, 60)] end."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A short tick time makes the node send ticks often during the tool's wait.
        erl_node ticking("mat", node_kind::fixture, {"-kernel", "net_ticktime", "4"});
        if (c.hook != nullptr) {
            ticking.eval("mapadm_fixture:start_hook().");
            ticking.on("hook_process", "message", c.hook);
        }
        // Timing the whole run shows where the wait started: more than 29 s and less than 40 s. If
        // each link restarted the wait, the links-only case would last until about 30 s after its
        // last link, near 90 s.
        auto start = std::chrono::steady_clock::now();
        tool_result r = run_tool(tool_path("mapadm"), {"-L", "tab", ticking.name()}, {}, "", 120);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_GT(took.count(), 29);
        EXPECT_LT(took.count(), 30 + 10);
    }
}

// Reference nodes: the tables live in the cluster's Mnesia database.
class MapadmRefnode : public testing::Test {
protected:
    // Both reference nodes are named to initialize_system, which must answer "ok"; the database is
    // then shared, so a table loaded through a is seen through b.
    static void SetUpTestSuite()
    {
        a = std::make_unique<erl_node>("mra", node_kind::refnode);
        b = std::make_unique<erl_node>("mrb", node_kind::refnode);
        ASSERT_EQ("ok", a->eval("oam:initialize_system(['" + a->name() + "', '" + b->name() + "'])."));
    }
    static void TearDownTestSuite()
    {
        a.reset();
        b.reset();
    }
    // The node's name is appended as the last operand, since RunningNode always comes last; the
    // helper then waits until the node has no callers left.
    static tool_result mapadm(erl_node &n, std::vector<std::string> args)
    {
        args.push_back(n.name());
        tool_result r = run_tool(tool_path("mapadm"), args);
        n.wait_no_callers();
        return r;
    }
    static std::string mapbuild_path() { return tool_path("mapbuild"); }

    static std::unique_ptr<erl_node> a, b;
};
std::unique_ptr<erl_node> MapadmRefnode::a, MapadmRefnode::b;

TEST_F(MapadmRefnode, LoadedThroughOneNodeSeenThroughAnother)
{
    std::string text = temp_path("prefixes.txt"), data = temp_path("prefixes.dat");
    // mapbuild drops the comment and the blank line and sorts the entries by key. The header shows
    // table cc, type prefix and 3 entries.
    write_file(text, "# number prefixes\n46\tSweden\n4687\tStockholm\n\n1\tNorth America\n");
    tool_result r = run_tool(mapbuild_path(), {"-t", "prefix", "-o", data, "cc", text});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("mapbuild 1 cc prefix 3\n1\tNorth America\n46\tSweden\n4687\tStockholm\n", read_file(data));

    // The table is loaded through a; every lookup that follows goes through b.
    r = mapadm(*a, {"-v", "-i", data});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("mapadm: File installed \n", r.out);

    // The longest prefix of the key, looked up through the other node.
    const struct {
        const char *key;
        int status;
        const char *out;
    } lookups[] = {
        {"46871234", 0, "4687\tStockholm\n"},
        {"4611", 0, "46\tSweden\n"},
        {"1", 0, "1\tNorth America\n"},
        {"99", 1, ""},
    };
    for (const auto &l : lookups) {
        SCOPED_TRACE(l.key);
        r = mapadm(*b, {"-l", "cc", l.key});
        EXPECT_EQ(l.status, r.status);
        EXPECT_EQ(l.out, r.out);
    }
    // Only -v prints why the lookup failed.
    r = mapadm(*b, {"-v", "-l", "cc", "99"});
    EXPECT_EQ("mapadm: not_found\n", r.err);

    r = mapadm(*b, {"-L", "cc"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("1\tNorth America\n46\tSweden\n4687\tStockholm\n", r.out);

    // Cached on a before the update: the miss of 331 and the hit of 4611.
    EXPECT_EQ(1, mapadm(*a, {"-l", "cc", "331"}).status);
    EXPECT_EQ("46\tSweden\n", mapadm(*a, {"-l", "cc", "4611"}).out);

    // A bad line refuses the whole update, unless -I.
    std::string update = temp_path("update.txt");
    write_file(update, "33\tFrance\nno tab here\n46\tSverige\n");
    r = mapadm(*b, {"-u", update, "cc"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("mapadm: Syntax error in line 2: no TAB after the key\n", r.err);
    EXPECT_EQ(1, mapadm(*a, {"-l", "cc", "33"}).status);
    // With -I the bad line is skipped, and 33 and the new name for 46 are installed.
    r = mapadm(*b, {"-v", "-I", "-u", update, "cc"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("mapadm: Update installed \n", r.out);
    // The update made a's cached answers stale.
    EXPECT_EQ("46\tSverige\n", mapadm(*a, {"-l", "cc", "4611"}).out);
    EXPECT_EQ("33\tFrance\n", mapadm(*a, {"-l", "cc", "331"}).out);

    r = mapadm(*a, {"-s", "cc"});
    EXPECT_EQ(0, r.status);
    // Entries 1, 46, 4687 and 33 make 4; b then reports generation 3 after the cache clear and the
    // hup.
    EXPECT_EQ(0u, r.out.find("Table cc: type prefix, 4 entries, generation 2\n")) << r.out;
    // An update for a table that does not exist fails with status 1.
    EXPECT_EQ(1, mapadm(*a, {"-u", update, "nosuch"}).status);
    r = mapadm(*a, {"-v", "-e", "cc"});
    EXPECT_EQ("mapadm: cache cleared\n", r.out);
    r = mapadm(*a, {"-v", "-h", "cc"});
    EXPECT_EQ("mapadm: cc hupped\n", r.out);
    EXPECT_EQ(0u, mapadm(*b, {"-s", "cc"}).out.find("Table cc: type prefix, 4 entries, generation 3\n"));
}

TEST_F(MapadmRefnode, Failures)
{
    std::string bad = temp_path("bad.dat");
    // The header declares 2 entries but the file holds one, so install refuses it.
    write_file(bad, "mapbuild 1 t exact 2\na\t1\n");
    tool_result r = mapadm(*a, {"-i", bad});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("mapadm: Bad data file, line 1: entry count differs from the header\n", r.err);

    // Each command reports a missing table in its own way: -L on stderr, -s on stdout followed by
    // a blank line, -e on stdout, and -h on stderr under -v.
    r = mapadm(*a, {"-L", "nosuch"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("mapadm: Error: No such table: nosuch\n", r.err);
    r = mapadm(*b, {"-s", "nosuch"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("No such table: nosuch\n\n", r.out);
    r = mapadm(*a, {"-e", "nosuch"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("mapadm: error {error, no_such_table}\n", r.out);
    r = mapadm(*a, {"-v", "-h", "nosuch"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("mapadm: {error, no_such_table}\n", r.err);
    r = mapadm(*a, {"-H"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("Table types:\n")) << r.out;

    // A node without a database refuses to receive.
    erl_node lone("mrc", node_kind::refnode);
    r = mapadm(lone, {"-i", bad});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("mapadm: Database not running\n", r.err);
}

// Bad contents give status 1 with a "file:line:" message, and bad arguments give status 2. stderr
// is matched by substring, since the message may begin with the text file's path.
TEST(Mapbuild, RefusesWhatANodeWouldRefuse)
{
    const struct {
        std::vector<std::string> args;
        const char *text;
        int status;
        const char *err;
    } cases[] = {
        {{"t"}, "k\tv\nno tab\n", 1, ":2: no TAB after the key\n"},
        {{"t"}, "\tv\n", 1, ":1: empty key\n"},
        {{"t"}, "k\t1\nj\t2\nk\t3\n", 1, ":3: key k given twice (first on line 1)\n"},
        {{"$x"}, "k\tv\n", 2, "mapbuild: bad table name: $x\n"},
        {{"-t", "range", "t"}, "k\tv\n", 2, "mapbuild: unknown table type: range\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = temp_path("text");
        write_file(text, c.text);
        // The case's arguments are copied and the text file's path is appended as the last
        // operand.
        std::vector<std::string> args = c.args;
        args.push_back(text);
        tool_result r = run_tool(tool_path("mapbuild"), args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    }
}

}  // namespace
