// SPDX-License-Identifier: Apache-2.0
// recview against a fixture node that records the calls, and against reference nodes.
#include <sys/stat.h>

#include <memory>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Expected standard error for every bad command line, compared byte for byte, so any change to the
// tool's usage text must be copied here exactly, including the trailing spaces after "statistics."
// and "at Node.".
const char USAGE[] =
    "Usage: recview -l [-v] RunningNode\n"
    "       recview [-b Begin] [-d] [-e End] [-f] [-i Filter] [-n]\n"
    "               [-r RegExp] [-s] -t LogType[/merge] [-v] RunningNode\n\n"
    "-b Begin\n"
    "    Print log entries created after time Begin, which is on the form\n"
    "    [[[[CC]YY-]MM-]DD][,[HH[:MM[:SS]]]], e.g. 2000-04-01,13:53 or\n"
    "    13:53 or 04-01.\n"
    "-d\n"
    "    Print a detailed view of the log - result depends on the LogType.\n"
    "-e End\n"
    "    Print log entries created before time End, which is on the same\n"
    "    form as Begin (refer to -b flag).\n"
    "-f\n"
    "    Follow mode - output is appended as log grows.\n"
    "-i Filter\n"
    "    Print log entries matching the filter Filter, which is on the form\n"
    "    Key=Value, e.g. -i session_id=m-12.  Use -l to see a list of all\n"
    "    filters available for each log.\n"
    "    Multiple filters can be specified by giving multiple -i Filter.\n"
    "-l\n"
    "    List available logs and their filters. Currently available logs\n"
    "    are traffic, event and statistics. \n"
    "-n\n"
    "    Print a normal view of the log - result depends on the LogType.\n"
    "    This flag is activated by default\n"
    "-r RegExp\n"
    "    Print log entries matching the regular expression RegExp.\n"
    "-s\n"
    "    Print a simplified view of the log - result depends on the LogType.\n"
    "-t LogType\n"
    "    Print the LogType log as stored at Node. \n"
    "-t LogType/merge\n"
    "    Print the LogType log merged from all frontend nodes.\n"
    "-v\n"
    "    Verbose\n\n";

// Message for a home without a usable cookie file. SetUpFailures expects it with exit status 2,
// both for a home lacking the file and for an environment entry that is a bare HOME.
const char NO_COOKIE[] = "$HOME/.erlang.cookie not found or with wrong permissions\n";

// A sender that streams one entry and ends.
const char ONE_ENTRY[] =
    "fun([Self | _]) -> stream_fixture:start(Self, [ack, {send, <<\"entry\\n\">>}, ack, {send, done}, ack]) end.";
// Fixture behaviour that drops the distribution link to the calling tool and then blocks forever.
// The tool never gets a reply, so this is the no-reply case in the list, search-spec and stream
// tests.
const char DISCONNECT[] =
    "fun(_) -> erlang:disconnect_node(fixture:caller()), receive after infinity -> ok end end.";

// Runs the built recview with the given arguments, extra environment entries, empty standard input
// and a timeout in seconds. The default is 60; the follow test passes 3 so that the harness kills
// the tool.
tool_result recview(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                    int timeout_s = 60)
{
    return run_tool(tool_path("recview"), args, env, "", timeout_s);
}

// Replaces every "#N" with the node's name.
std::string subst(const std::string &s, const std::string &name)
{
    return replace_all(s, "#N", name);
}

// The fixture node is created once per suite and shared by all tests. Each test scripts oam
// functions on it with on() and reads back the calls it recorded.
class Recview : public testing::Test {
protected:
    static void SetUpTestSuite() { node = std::make_unique<erl_node>("rv"); }
    static void TearDownTestSuite() { node.reset(); }
    // Clears scripted behaviours and recorded calls. Without this, one test's replies and calls
    // would leak into the next; loops over cases call reset() again per case for the same reason.
    void SetUp() override { node->reset(); }
    static std::string name() { return node->name(); }

    // The calls recorded, one a line, with the tool's pid shown as Self.
    static std::string calls() { return recorded(node->log(), log_part::calls, "Self"); }
    // Static so that the suite-level setup and the static helpers share one node; it is defined
    // just below the class.
    static std::unique_ptr<erl_node> node;
};
std::unique_ptr<erl_node> Recview::node;

TEST_F(Recview, CommandLineErrorsShowUsage)
{
    // A home path with no cookie. Each case runs under both this and the cluster's home, to show
    // that the usage error is decided before any cookie is read.
    std::string no_cookie_home = temp_path("empty");
    // Each entry breaks the command line in a different way: no node, neither -l nor -t, an option
    // missing its argument, an unknown option, an extra operand, or options after the operand.
    const std::vector<std::string> cases[] = {
        {},
        {"-l"},
        {"node"},
        {"-v", "-f", "node"},
        {"-t"},
        {"-l", "-b"},
        {"-x", "-l", "node"},
        {"-l", "a", "b"},
        {"node", "-l"},
        {"-t", "x", "-", "-l"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        for (const std::string &home : {cluster().home, no_cookie_home}) {
            tool_result r = recview(args, {"HOME=" + home});
            // Status 2 with nothing on standard output is the contract for usage errors, whichever
            // home is used.
            EXPECT_EQ(2, r.status);
            EXPECT_EQ("", r.out);
            EXPECT_EQ(USAGE, r.err);
        }
    }
    // No bad command line may reach the node, so the fixture has recorded no calls at all.
    EXPECT_EQ("", calls());
}

TEST_F(Recview, SetUpFailures)
{
    // This home's cookie is 600 bytes and readable only by its owner. The permission check passes,
    // and the failure comes later, when node communication is set up: status 1, and a message with
    // no trailing newline.
    std::string long_home = temp_path("longcookie");
    mkdir(long_home.c_str(), 0700);
    write_file(long_home + "/.erlang.cookie", std::string(600, 'k'));
    chmod((long_home + "/.erlang.cookie").c_str(), 0400);  // as Erlang wants it: no warning
    // Each case gives the arguments, the extra environment, the exit status and the exact standard
    // error. Status 2 marks a missing cookie; status 1 marks every later failure.
    struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string err;
    } cases[] = {
        {{"-l", name()}, {"HOME=" + temp_path("nocookie")}, 2, NO_COOKIE},
        {{"-t", "x", name()}, {"HOME"}, 2, NO_COOKIE},
        {{"-l", name()}, {"HOME=" + long_home}, 1, "Can't initialize node communication"},
        {{"-l", "nohost"}, {}, 1, "Node nohost is unreachable (-1)\n"},
        {{"-t", "x", "absent@" + cluster().host}, {}, 1,
         "Node absent@" + cluster().host + " is unreachable (-3)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        tool_result r = recview(c.args, c.env);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
    }
}

TEST_F(Recview, ListMode)
{
    // Each case scripts oam:list_logs. out and err hold in both runs. Under -v, verbose_out
    // follows out and verbose_err precedes err, and "#N" becomes the node name. Examples: the
    // iolist [<<"a">>, ["b", $c]] prints flat as "abc" with no newline added. [1000] is not text,
    // since 1000 exceeds a byte, so it prints as a term plus a newline. [] prints nothing and,
    // only under -v, "No log types found".
    struct {
        const char *behaviour;
        int status;
        const char *out;
        const char *err;
        const char *verbose_out;  // the line between the connect and close lines with -v
        const char *verbose_err;  // in front of err with -v
    } cases[] = {
        {"fun([]) -> \"traffic\\nevent\\n\" end.", 0, "traffic\nevent\n", "", "", ""},
        {"fun(_) -> [<<\"a\">>, [\"b\", $c]] end.", 0, "abc", "", "", ""},
        {"fun(_) -> [] end.", 0, "", "", "#N: No log types found\n", ""},
        // No text form: the term and a newline.
        {"fun(_) -> {logs, 1} end.", 0, "{logs, 1}\n", "", "", ""},
        {"fun(_) -> [1000] end.", 0, "[1000]\n", "", "", ""},
        // No reply is a failure, also without -v.
        {DISCONNECT, 1, "", "#N: Remote call failed\n", "", ""},
        // {badrpc, Reason}: the call never ran (oam missing, crashed): a failure like no
        // reply, with the term under -v.
        {"fun(_) -> exit(gone) end.", 1, "", "#N: Remote call failed\n", "", "{badrpc, {'EXIT', gone}}\n"},
        {"fun(_) -> {badrpc, nodedown} end.", 1, "", "#N: Remote call failed\n", "", "{badrpc, nodedown}\n"},
        // A tuple that only looks like one keeps today's handling: printed, success.
        {"fun(_) -> {badrpc, a, b} end.", 0, "{badrpc, a, b}\n", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        for (bool verbose : {false, true}) {
            // Reset inside the verbose loop, because each run must record exactly one list_logs
            // call.
            node->reset();
            node->on("oam", "list_logs", c.behaviour);
            std::vector<std::string> args{"-l", name()};
            if (verbose)
                args.insert(args.begin(), "-v");
            tool_result r = recview(args);
            EXPECT_EQ(c.status, r.status);
            // The verbose run wraps the reply in three progress lines in front and a closing line
            // behind.
            std::string out = verbose ? subst("Initializing node communication\nConnecting to #N\n"
                                              "#N: List configuration types\n", name()) +
                                            c.out + subst(c.verbose_out, name()) +
                                            "Closing connection to " + name() + "\n"
                                      : std::string(c.out);
            EXPECT_EQ(out, r.out);
            EXPECT_EQ((verbose ? std::string(c.verbose_err) : "") + subst(c.err, name()), r.err);
            EXPECT_EQ("oam:list_logs()\n", calls());
            // Waits until the node sees no caller, so that the next reset does not overlap the
            // previous run, for example one left blocked by DISCONNECT.
            node->wait_no_callers();
        }
    }
}

TEST_F(Recview, SearchArgumentsOnTheWire)
{
    // The calls show how options map to mk_log_search(Begin, End, RegExp, Filters) and
    // get_log(Self, LogType, Follow, View, Spec). An absent option is undefined, and an empty one
    // is []. Filters arrive in reverse command-line order, so "-i session_id=m-12 -i caller=x -i
    // ''" gives [[],"caller=x","session_id=m-12"]. A repeated option keeps its last value ("-bone
    // -b two" gives "two"). The last of -d, -s and -n picks the view. -f sets Follow to true. The
    // spec from {ok, Spec} is passed on unchanged; <<"b">> is printed as <<98>>.
    struct {
        std::vector<std::string> args;
        std::string calls;
    } cases[] = {
        {{"-t", "traffic"},
         "oam:mk_log_search(undefined,undefined,undefined,[])\n"
         "oam:get_log(Self,\"traffic\",false,normal,{spec,<<98>>,[1,2]})\n"},
        {{"-b", "", "-e", "", "-r", "", "-t", "event/merge"},
         "oam:mk_log_search([],[],[],[])\n"
         "oam:get_log(Self,\"event/merge\",false,normal,{spec,<<98>>,[1,2]})\n"},
        {{"-b", "2000-04-01,13:53", "-e", "13:53", "-r", "a.*b", "-i", "session_id=m-12", "-i", "caller=x",
          "-i", "", "-t", "traffic"},
         "oam:mk_log_search(\"2000-04-01,13:53\",\"13:53\",\"a.*b\",[[],\"caller=x\",\"session_id=m-12\"])\n"
         "oam:get_log(Self,\"traffic\",false,normal,{spec,<<98>>,[1,2]})\n"},
        {{"-bone", "-b", "two", "-t", "x", "-ty", "-i", "k=v"},
         "oam:mk_log_search(\"two\",undefined,undefined,[\"k=v\"])\n"
         "oam:get_log(Self,\"y\",false,normal,{spec,<<98>>,[1,2]})\n"},
        {{"-d", "-t", "x"}, "oam:mk_log_search(undefined,undefined,undefined,[])\n"
                            "oam:get_log(Self,\"x\",false,details,{spec,<<98>>,[1,2]})\n"},
        {{"-d", "-s", "-t", "x"}, "oam:mk_log_search(undefined,undefined,undefined,[])\n"
                                  "oam:get_log(Self,\"x\",false,simple,{spec,<<98>>,[1,2]})\n"},
        {{"-s", "-n", "-t", "x"}, "oam:mk_log_search(undefined,undefined,undefined,[])\n"
                                  "oam:get_log(Self,\"x\",false,normal,{spec,<<98>>,[1,2]})\n"},
        {{"-fd", "-t", "x"}, "oam:mk_log_search(undefined,undefined,undefined,[])\n"
                             "oam:get_log(Self,\"x\",true,details,{spec,<<98>>,[1,2]})\n"},
        // List mode wins; the search options have no effect.
        {{"-t", "x", "-f", "-l", "-i", "a=b"}, "oam:list_logs()\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        node->reset();
        // All three functions are scripted to yield "entry\n". Every case, the list-mode one
        // included, then succeeds with the same output, and only the recorded calls tell the cases
        // apart.
        node->on("oam", "mk_log_search", "fun(_) -> {ok, {spec, <<\"b\">>, [1,2]}} end.");
        node->on("oam", "get_log", ONE_ENTRY);
        node->on("oam", "list_logs", "fun(_) -> \"entry\\n\" end.");
        std::vector<std::string> args = c.args;
        args.push_back(name());
        tool_result r = recview(args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("entry\n", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.calls, calls());
    }
}

TEST_F(Recview, VerboseSearch)
{
    // A three-element reply headed by ok is accepted. Its second element, spec, is what get_log
    // receives, and extra is dropped.
    node->on("oam", "mk_log_search", "fun(_) -> {ok, spec, extra} end.");
    node->on("oam", "get_log", ONE_ENTRY);
    tool_result r = recview({"-v", "-t", "traffic/merge", name()});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(subst("Initializing node communication\nConnecting to #N\n"
                    "#N: Validate arguments and convert to a log search spec.\n"
                    "Get traffic/merge log from #N\nReceive traffic/merge log from #N\nentry\n"
                    "Closing connection to #N\n",
                    name()),
              r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("oam:mk_log_search(undefined,undefined,undefined,[])\n"
              "oam:get_log(Self,\"traffic/merge\",false,normal,spec)\n",
              calls());
}

// Replies of mk_log_search without a spec end the run before get_log.
TEST_F(Recview, NoSearchSpec)
{
    // Lists, even empty ones or non-text ones like [1000], are printed as the message, with a
    // newline, and nothing more. Any other term is printed followed by the "Could not retreive
    // log" line. No reply at all gives only that line. Both {ok} and {okay, spec} fall into the
    // second group. The misspelling must match the tool.
    struct {
        const char *behaviour;
        const char *err;
    } cases[] = {
        {"fun(_) -> \"Invalid time\" end.", "Invalid time\n"},
        {"fun(_) -> [\"Bad \", <<\"filter\">>] end.", "Bad filter\n"},
        {"fun(_) -> [] end.", "\n"},
        {"fun(_) -> [1000] end.", "[1000]\n"},
        {"fun(_) -> {error, bad} end.", "{error, bad}\nCould not retreive log: x/merge\n"},
        {"fun(_) -> {ok} end.", "{ok}\nCould not retreive log: x/merge\n"},
        {"fun(_) -> {} end.", "{}\nCould not retreive log: x/merge\n"},
        {"fun(_) -> {okay, spec} end.", "{okay, spec}\nCould not retreive log: x/merge\n"},
        {"fun(_) -> ok end.", "ok\nCould not retreive log: x/merge\n"},
        {DISCONNECT, "Could not retreive log: x/merge\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        node->reset();
        node->on("oam", "mk_log_search", c.behaviour);
        tool_result r = recview({"-t", "x/merge", name()});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
        // Only mk_log_search is called; get_log is never reached.
        EXPECT_EQ("oam:mk_log_search(undefined,undefined,undefined,[])\n", calls());
        node->wait_no_callers();
    }
}

TEST_F(Recview, FailedStreams)
{
    // get_log either replies with text, which is shown like a search-spec message, or streams
    // through stream_fixture steps. Bytes received before a failure stay on standard output; for
    // example, "a" is kept when the stream then exits. Each failure kind has its own first line,
    // and the shared retrieve line follows.
    struct {
        const char *behaviour;
        const char *out;
        const char *err;
    } cases[] = {
        {"fun(_) -> \"No such log\" end.", "", "No such log\nCould not retreive log: x/merge\n"},
        {"fun([Self | _]) -> stream_fixture:start(Self, [ack, {send, <<\"a\">>}, ack, {send, exit}]) end.", "a",
         "The connection crashed\nCould not retreive log: x/merge\n"},
        {"fun([Self | _]) -> stream_fixture:start(Self, [ack, link, {exit, crashed}]) end.", "",
         "The node closed the connection\nCould not retreive log: x/merge\n"},
        {"fun([Self | _]) -> stream_fixture:start(Self, [ack, {bin, 262139}]) end.", "",
         "Could not read data from the node\nCould not retreive log: x/merge\n"},
        {DISCONNECT, "", "Could not read data from the node\nCould not retreive log: x/merge\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        node->reset();
        node->on("oam", "mk_log_search", "fun(_) -> {ok, spec} end.");
        node->on("oam", "get_log", c.behaviour);
        tool_result r = recview({"-t", "x/merge", name()});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        node->wait_no_callers();
    }
}

// Following, a chunk is on standard output by the time its "cont" reaches the
// sender, so an interrupt cannot lose it; otherwise output stays buffered.
TEST_F(Recview, FollowModeFlushesEachChunkBeforeItsAck)
{
    // The tool's node name has the form c<pid>@host, so the fixture takes the pid from it. After
    // acknowledging the first chunk, it records the size of the tool's standard output through
    // /proc. The value shows up in the node log as {p,N}.
    const std::string behaviour =
        "fun([Self | _]) ->"
        "  [$c | Pid] = hd(string:split(atom_to_list(node(Self)), \"@\")),"
        "  Out = \"/proc/\" ++ Pid ++ \"/fd/1\","
        "  stream_fixture:start(Self, [ack, {send, <<\"chunk\\n\">>}, ack,"
        "    {call, fun() -> filelib:file_size(Out) end}, {send, done}, ack]) end.";
    for (const char *flag : {"-f", "-n"}) {
        SCOPED_TRACE(flag);
        node->reset();
        node->on("oam", "mk_log_search", "fun(_) -> {ok, spec} end.");
        node->on("oam", "get_log", behaviour);
        tool_result r = recview({flag, "-t", "event", name()});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("chunk\n", r.out);
        std::string log = node->wait_log("{p,done}");
        // "chunk\n" is 6 bytes. With -f it is already written before the second ack, giving {p,6}.
        // With -n it is still buffered, giving {p,0}.
        EXPECT_NE(std::string::npos, log.find(flag == std::string("-f") ? "{p,6}" : "{p,0}")) << log;
    }
}

// A log that cannot be written out is not retrieved; following, a chunk that
// cannot be written is not acknowledged either.
TEST_F(Recview, UnwritableOutputIsAFailure)
{
    // acks is the tail of the node log from the first "{p,". With -n, the write fails only at the
    // final flush, so all acks go out: cont, cont, done. With -f, the entry's write fails before
    // its ack, so after the first cont the sender records a timeout.
    struct {
        const char *flag;
        const char *acks;
    } cases[] = {
        {"-n", "{p,cont}\n{p,cont}\n{p,done}\n"},
        {"-f", "{p,cont}\n{p,timeout}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        node->reset();
        node->on("oam", "mk_log_search", "fun(_) -> {ok, spec} end.");
        node->on("oam", "get_log", ONE_ENTRY);
        // The shell redirects standard output to /dev/full, where every write fails with "No space
        // left on device". "$0" receives the recview path, and "$@" receives the remaining
        // arguments.
        tool_result r = run_tool("/bin/sh", {"-c", "exec \"$0\" \"$@\" > /dev/full", tool_path("recview"),
                                             c.flag, "-t", "x", name()});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("recview: write error on standard output: No space left on device\n"
                  "Could not retreive log: x\n",
                  r.err);
        // substr(9) drops the leading "{p,cont}\n", which is 9 characters. The wait ends once the
        // rest, such as "{p,timeout}\n", has been logged, and the next line then checks the whole
        // sequence.
        std::string log = node->wait_log(std::string(c.acks).substr(9));
        EXPECT_EQ(c.acks, log.substr(log.find("{p,")));
    }
}

// ---- against the reference node's logs ----

class RecviewRefnode : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        a = std::make_unique<erl_node>("rva", node_kind::refnode);
        b = std::make_unique<erl_node>("rvb", node_kind::refnode);
        // -k keeps both nodes running after the join; the RefnodeStop test shows a node stopping
        // without it. The appends below rely on both nodes still running.
        tool_result r = run_tool(tool_path("nodejoin"), {"-k", "-i", a->name(), b->name()});
        ASSERT_EQ(0, r.status) << r.err;
        // a: 13:50, 13:52 and 13:54; b: 13:51 and 13:53, all on 2000-04-01.
        for (const char *e : {
                 "refnode_log:append(traffic, {{2000,4,1},{13,50,0}}, [{session_id, \"m-12\"}, {caller, alice}],"
                 " \"call set up\").",
                 "refnode_log:append(traffic, {{2000,4,1},{13,52,0}}, [\"session_id=m-13\", {caller, bob}],"
                 " \"call set up\").",
                 "refnode_log:append(traffic, {{2000,4,1},{13,54,0}}, [{session_id, \"m-12\"}], \"call down\").",
             })
            ASSERT_EQ("ok", a->eval(e));
        // b's entries fall between a's in time, so the merged view must interleave the two nodes
        // by timestamp.
        for (const char *e : {
                 "refnode_log:append(traffic, {{2000,4,1},{13,51,0}}, [{session_id, \"b-1\"}], \"on b\").",
                 "refnode_log:append(traffic, {{2000,4,1},{13,53,0}}, [{session_id, \"b-2\"}], \"on b\").",
             })
            ASSERT_EQ("ok", b->eval(e));
    }
    static void TearDownTestSuite()
    {
        a.reset();
        b.reset();
    }
    static std::unique_ptr<erl_node> a, b;
};
std::unique_ptr<erl_node> RecviewRefnode::a, RecviewRefnode::b;

TEST_F(RecviewRefnode, ListsLogsAndFilters)
{
    // The reference node's answer fixes the listing format: padded log names followed by their
    // filters.
    tool_result r = recview({"-l", a->name()});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("traffic     filters: session_id, caller, callee\n"
              "event       filters: severity, source\n"
              "statistics  filters: counter\n",
              r.out);
}

TEST_F(RecviewRefnode, SearchesAndViews)
{
    // "A" and "B" stand for the nodes' names.
    const std::string m12 = "2000-04-01 13:50:00 A session_id=m-12 caller=alice call set up\n";
    const std::string m13 = "2000-04-01 13:52:00 A session_id=m-13 caller=bob call set up\n";
    const std::string down = "2000-04-01 13:54:00 A session_id=m-12 call down\n";
    // Worked cases. Filters with the same key are alternatives, while different keys must all
    // match. m-13 matches even though it is stored as a "key=value" string. With -b 13:51 and -e
    // 00-04-01,13:54, only 13:52 remains: the year 00 reads as 2000, and the 13:54 entry falls
    // outside. -r is matched against the normal line, so "caller=b" finds bob. Without /merge,
    // only a's entries appear.
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-t", "traffic"}, m12 + m13 + down},
        {{"-t", "statistics"}, ""},
        {{"-i", "session_id=m-12", "-t", "traffic"}, m12 + down},
        {{"-i", "session_id=m-12", "-i", "session_id=m-13", "-t", "traffic"}, m12 + m13 + down},
        {{"-i", "session_id=m-12", "-i", "caller=alice", "-t", "traffic"}, m12},
        {{"-b", "2000-04-01,13:51", "-e", "00-04-01,13:54", "-t", "traffic"}, m13},
        {{"-b", "2000-04-01,13:52", "-t", "traffic"}, m13 + down},
        {{"-e", "2000-04-01", "-t", "traffic"}, ""},
        {{"-r", "set up$", "-t", "traffic"}, m12 + m13},
        {{"-r", "caller=b", "-t", "traffic"}, m13},
        {{"-s", "-t", "traffic"}, "2000-04-01 13:50:00 call set up\n2000-04-01 13:52:00 call set up\n"
                                  "2000-04-01 13:54:00 call down\n"},
        {{"-d", "-r", "down", "-t", "traffic"},
         "time: 2000-04-01 13:54:00.000000\nnode: A\nsession_id: m-12\ntext: call down\n\n"},
        {{"-s", "-t", "traffic/merge"},
         "2000-04-01 13:50:00 call set up\n2000-04-01 13:51:00 on b\n2000-04-01 13:52:00 call set up\n"
         "2000-04-01 13:53:00 on b\n2000-04-01 13:54:00 call down\n"},
        {{"-i", "session_id=b-2", "-t", "traffic/merge"}, "2000-04-01 13:53:00 B session_id=b-2 on b\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.push_back(a->name());
        tool_result r = recview(args);
        EXPECT_EQ(0, r.status);
        std::string out = c.out;
        // Replaces the placeholders with real node names. The spaces around A and B keep other
        // letters in the text untouched, and "node: A" from the detailed view is handled on its
        // own.
        for (size_t p; (p = out.find(" A ")) != std::string::npos;)
            out.replace(p, 3, " " + a->name() + " ");
        for (size_t p; (p = out.find(" B ")) != std::string::npos;)
            out.replace(p, 3, " " + b->name() + " ");
        for (size_t p; (p = out.find("node: A")) != std::string::npos;)
            out.replace(p, 7, "node: " + a->name());
        EXPECT_EQ(out, r.out);
        EXPECT_EQ("", r.err);
    }
}

TEST_F(RecviewRefnode, RejectedSearches)
{
    // The node words a bad pattern's reason with its own regular expression
    // library, which differs between OTP releases ("missing )" before OTP 28).
    std::string re_reason = a->eval("{error, {R, _}} = re:compile(\"(\", [unicode]), R.");
    // The eval result is printed with ~p, so a string comes back quoted. Stripping the quotes
    // leaves just the reason text.
    if (re_reason.size() >= 2 && re_reason.front() == '"' && re_reason.back() == '"')
        re_reason = re_reason.substr(1, re_reason.size() - 2);  // ~p's quotes
    struct {
        std::vector<std::string> args;
        // Time, filter and pattern errors come from mk_log_search, so they end without the
        // retrieve line. An unknown filter or log is only found by get_log, so the retrieve line
        // follows.
        std::string err;
    } cases[] = {
        {{"-b", "2000-13-01", "-t", "traffic"},
         "Invalid time \"2000-13-01\": use the form [[[[CC]YY-]MM-]DD][,[HH[:MM[:SS]]]]\n"},
        {{"-e", "13:5x", "-t", "traffic"},
         "Invalid time \"13:5x\": use the form [[[[CC]YY-]MM-]DD][,[HH[:MM[:SS]]]]\n"},
        {{"-i", "session_id", "-t", "traffic"}, "Invalid filter \"session_id\": use the form Key=Value\n"},
        {{"-r", "(", "-t", "traffic"}, "Invalid regular expression \"(\": " + re_reason + " at 1\n"},
        // Checked against the log chosen, once get_log names it.
        {{"-i", "colour=red", "-t", "traffic"},
         "Unknown filter \"colour\" for the traffic log: its filters are session_id, caller, callee\n"
         "Could not retreive log: traffic\n"},
        {{"-i", "session_id=m-12", "-t", "event/merge"},
         "Unknown filter \"session_id\" for the event log: its filters are severity, source\n"
         "Could not retreive log: event/merge\n"},
        {{"-t", "nolog"},
         "No such log: nolog; the logs are traffic, event, statistics, each also as LOG/merge\n"
         "Could not retreive log: nolog\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.push_back(a->name());
        tool_result r = recview(args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
    }
}

// Follow mode runs until interrupted; here the harness kills it after three seconds.
TEST_F(RecviewRefnode, FollowShowsEntriesAsTheyAreAppended)
{
    // After 1 s, appends one event entry while the tool is already following the log.
    a->eval("spawn(fun() -> timer:sleep(1000), refnode_log:append(event, [{severity, info}], \"later\") end).");
    tool_result r = recview({"-f", "-s", "-t", "event", a->name()}, {}, 3);
    // The harness kills the tool at the 3 s timeout. 128 + 9 is the status reported for death by
    // signal 9.
    EXPECT_EQ(128 + 9, r.status);
    ASSERT_GE(r.out.size(), 7u);
    // Exactly one line arrives, the appended entry. Its time prefix varies, so only its " later"
    // tail is compared.
    EXPECT_EQ(r.out.size() - 1, r.out.find('\n')) << r.out;  // one line, the entry appended
    EXPECT_EQ(" later\n", r.out.substr(r.out.size() - 7)) << r.out;
    EXPECT_EQ("", r.err);
    // The sender ends with the tool's connection.
    EXPECT_EQ("[]", a->eval("timer:sleep(500), supervisor:which_children(refnode_senders)."));
}

}  // namespace
