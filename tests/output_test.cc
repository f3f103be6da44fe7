// SPDX-License-Identifier: Apache-2.0
// What an operator sees of the standard streams: output that could not be written is
// never a success, standard output comes out before the diagnostics that follow it,
// and uploads and downloads show a progress line on a terminal and nowhere else.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const char FULL[] = ": write error on standard output: No space left on device\n";

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

bool contains(const std::string &s, const std::string &part)
{
    return s.find(part) != std::string::npos;
}

struct script_step {
    const char *module, *function, *behaviour;
};

const script_step SELF_MASTER = {"oam", "get_load_node", "fun(_) -> node() end."};
const script_step UPLOAD = {"oam", "load_distribute_init", "fun([S, _, _]) -> upload_fixture:start(S, []) end."};
const script_step LOAD_OK = {"oam", "load", "fun(_) -> ok end."};
const script_step SPEC = {"oam", "mk_log_search", "fun(_) -> {ok, spec} end."};
const script_step ONE_ENTRY = {
    "oam", "get_log",
    "fun([S | _]) -> stream_fixture:start(S, [ack, {send, <<\"entry\\n\">>}, ack, {send, done}, ack]) end."};

class Output : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        node = std::make_unique<erl_node>("out");
        dir = temp_path("x");
        dir.erase(dir.rfind('/'));
        write_file(dir + "/small.txt", "k\tv\n");
        write_file(dir + "/big.cfg", std::string(3 * 1024 * 1024 + 5, 'c'));
    }
    static void TearDownTestSuite() { node.reset(); }

    static void prepare(const std::vector<script_step> &script)
    {
        node->wait_no_callers();  // mapadm's fixed name cannot connect twice at once
        node->reset();
        node->eval("mapadm_fixture:start_hook().");
        for (const auto &s : script)
            node->on(s.module, s.function, s.behaviour);
    }
    // Scripts the node, runs tool with args through sh with redirect after them.
    static tool_result run(const std::vector<script_step> &script, const std::string &tool,
                           const std::vector<std::string> &args, const std::string &redirect)
    {
        prepare(script);
        std::vector<std::string> a{"-c", "exec \"$0\" \"$@\" " + redirect, tool_path(tool)};
        for (const auto &arg : args)
            a.push_back(subst(arg));
        return run_tool("/bin/sh", a);
    }
    // The same, the shell command line run by script(1) on a pseudo-terminal of its own.
    static tool_result run_on_terminal(const std::vector<script_step> &script, const std::string &command)
    {
        prepare(script);
        return run_tool("script", {"-q", "-e", "-c", subst(command), "/dev/null"});
    }
    // $N the node, $D the files' folder, $T the tools' folder, $H the host.
    static std::string subst(const std::string &s)
    {
        std::string tools = tool_path("x");
        tools.pop_back();
        return replace_all(replace_all(replace_all(replace_all(s, "$N", node->name()), "$D", dir), "$T", tools),
                           "$H", cluster().host);
    }

    static std::unique_ptr<erl_node> node;
    static std::string dir;
};
std::unique_ptr<erl_node> Output::node;
std::string Output::dir;

// Each row is a run that writes standard output. Into /dev/null it ends with status;
// into /dev/full its standard error is err, then the cause line (or the cause line
// first, where recview's download puts it before its own), and its status is 1.
TEST_F(Output, UnwritableOutputIsNeverASuccess)
{
    const script_step LOOKUP = {"hook", "x_lookup", "fun(_) -> \"value\" end."};
    const script_step SERIES = {"hook_process", "message",
                                "fun([P | _]) -> P ! <<\"row\">>, P ! \"line\", P ! eof end."};
    const script_step LISTING = {"hook_process", "message", "fun([P | _]) -> P ! <<\"row\">>, P ! eof end."};
    const struct {
        std::vector<script_step> script;
        std::string tool;
        std::vector<std::string> args;
        int status;       // into /dev/null
        std::string err;  // into /dev/full; "#" is the cause line
    } cases[] = {
        {{LOOKUP}, "mapadm", {"-l", "T", "k", "$N"}, 0, "#"},
        {{{"hook", "x_lookup", "fun(_) -> [1000] end."}}, "mapadm", {"-l", "T", "k", "$N"}, 1, "#"},
        {{{"hook", "clear_cache", "fun(_) -> ok end."}}, "mapadm", {"-v", "-e", "T", "$N"}, 0, "#"},
        {{{"hook", "clear_cache", "fun(_) -> {x} end."}}, "mapadm", {"-e", "T", "$N"}, 1, "#"},
        {{{"hook", "reopen", "fun(_) -> ok end."}}, "mapadm", {"-v", "-h", "T", "$N"}, 0, "#"},
        {{LISTING}, "mapadm", {"-L", "T", "$N"}, 0, "#"},
        {{SERIES}, "mapadm", {"-s", "T", "$N"}, 0, "#"},
        {{SERIES}, "mapadm", {"-H", "$N"}, 0, "#"},
        {{{"mapadm", "receive_file_init", "fun([S | _]) -> mapadm_fixture:receiver(S, \"h\") end."},
          {"mapadm", "handle_received_file", "fun(_) -> ok end."}},
         "mapadm", {"-v", "-u", "$D/small.txt", "T", "$N"}, 0, "#"},
        {{{"oam", "list_logs", "fun(_) -> \"traffic\\n\" end."}}, "recview", {"-l", "$N"}, 0, "#"},
        {{{"oam", "list_logs", "fun(_) -> [] end."}}, "recview", {"-v", "-l", "$N"}, 0, "#"},
        {{SPEC, ONE_ENTRY}, "recview", {"-t", "x", "$N"}, 0, "#Could not retreive log: x\n"},
        {{SPEC, ONE_ENTRY}, "recview", {"-f", "-t", "x", "$N"}, 0, "#Could not retreive log: x\n"},
        {{SELF_MASTER, UPLOAD, LOAD_OK}, "cfgpush", {"-v", "-r", "$D/small.txt", "$N"}, 0, "#"},
        {{{"oam", "initialize_system", "fun(_) -> ok end."}}, "nodejoin", {"-v", "-k", "-i", "$N"}, 0, "#"},
        {{}, "mapbuild", {"T", "$D/small.txt"}, 0, "#"},
        {{}, "mapbuild", {"-h"}, 0, "#"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool + " " + testing::PrintToString(c.args));
        tool_result r = run(c.script, c.tool, c.args, "> /dev/null");
        EXPECT_EQ(c.status, r.status) << r.err;
        r = run(c.script, c.tool, c.args, "> /dev/full");
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(replace_all(c.err, "#", c.tool + FULL), r.err);
    }
    for (const char *tool : {"mapadm", "recview", "cfgpush", "nodejoin", "mapbuild"}) {
        for (const char *option : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(tool) + " " + option);
            tool_result r = run({}, tool, {option}, "> /dev/full");
            EXPECT_EQ(1, r.status);
            EXPECT_EQ(tool + std::string(FULL), r.err);
        }
    }
}

// A closed standard output fails a run only when something was meant for it.
TEST_F(Output, ClosedStandardOutput)
{
    const std::vector<script_step> init = {{"oam", "initialize_system", "fun(_) -> ok end."}};
    tool_result r = run(init, "nodejoin", {"-k", "-i", "$N"}, ">&-");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    r = run(init, "nodejoin", {"-v", "-k", "-i", "$N"}, ">&-");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("nodejoin: write error on standard output: Bad file descriptor\n", r.err);
}

// With 2>&1 into one pipe, every line comes in the order the tool printed it, though
// standard output is buffered.
TEST_F(Output, DiagnosticsFollowTheOutputBeforeThem)
{
    const struct {
        std::vector<script_step> script;
        std::string tool;
        std::vector<std::string> args;
        int status;
        std::string out;  // both streams
    } cases[] = {
        {{{"oam", "attach", "fun(_) -> error end."}}, "nodejoin", {"-v", "$N", "other@$H"}, 1,
         "Initializing node communication\nConnecting to $N\nConnected to node $N\nAttaching node other@$H\n"
         "error\nUnable to attach node other@$H to the system (-5)\n"},
        {{SELF_MASTER}, "cfgpush", {"-v", "-r", "$D/missing", "$N"}, 255,
         "Initializing node communication\nConnecting to $N\n$N: get master node\nTransfer $D/missing\n"
         "$D/missing: Couldn't load file\n"},
        {{{"hook_process", "message",
           "fun([P | _]) -> P ! <<\"row 1\">>, P ! <<\"row 2\">>, P ! {error, \"broken\"} end."}},
         "mapadm", {"-L", "T", "$N"}, 1, "row 1\nrow 2\nmapadm: Error: broken\n"},
        {{SPEC,
          {"oam", "get_log",
           "fun([S | _]) -> stream_fixture:start(S, [ack, {send, <<\"a\\n\">>}, ack, {send, exit}]) end."}},
         "recview", {"-v", "-t", "x", "$N"}, 1,
         "Initializing node communication\nConnecting to $N\n"
         "$N: Validate arguments and convert to a log search spec.\nGet x log from $N\n"
         "Receive x log from $N\na\nThe connection crashed\nCould not retreive log: x\n"
         "Closing connection to $N\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool + " " + testing::PrintToString(c.args));
        tool_result r = run(c.script, c.tool, c.args, "2>&1");
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(subst(c.out), r.out);
        EXPECT_EQ("", r.err);
    }
}

// Under a real pseudo-terminal (script(1)): the line is drawn with carriage returns
// on standard error and cleared at the end; a download to that same terminal, and
// any run whose standard error is no terminal, show none.
TEST_F(Output, ProgressLineOnATerminalOnly)
{
    const std::vector<script_step> upload = {SELF_MASTER, UPLOAD, LOAD_OK};
    const std::vector<script_step> download = {
        SPEC, {"oam", "get_log",
               "fun([S | _]) -> stream_fixture:start(S, [ack, {bin, 200000}, ack, {bin, 200000}, ack,"
               " {send, done}, ack]) end."}};
    const struct {
        std::vector<script_step> script;
        std::string command;  // run by script(1) on a pseudo-terminal
        std::string progress;  // a part of the line; empty: no line at all
    } cases[] = {
        {upload, "$T/cfgpush -r $D/big.cfg $N", " of 3.0 MiB ("},
        {download, "$T/recview -s -t x $N > $D/log.out", " KiB"},
        {download, "$T/recview -s -t x $N", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        tool_result r = run_on_terminal(c.script, c.command);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        if (c.progress.empty()) {
            EXPECT_FALSE(contains(r.out, "\033[K")) << r.out;
            EXPECT_FALSE(contains(r.out, "recview:")) << r.out;
        } else {
            std::string tool = c.command.substr(3, c.command.find(' ') - 3);
            EXPECT_EQ(0u, r.out.find("\r" + tool + ": ")) << testing::PrintToString(r.out);
            EXPECT_TRUE(contains(r.out, c.progress)) << testing::PrintToString(r.out);
            // Cleared at the end: nothing after the last erase but what the tool printed since.
            EXPECT_EQ(r.out.size() - 4, r.out.rfind("\r\033[K")) << testing::PrintToString(r.out);
        }
    }
    EXPECT_EQ(std::string(400000, 'x'), read_file(dir + "/log.out"));

    // The same runs with standard error a pipe: exactly what the tools print without it.
    tool_result r = run(upload, "cfgpush", {"-r", "$D/big.cfg", "$N"}, "");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    r = run(download, "recview", {"-s", "-t", "x", "$N"}, "> /dev/null");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

// On a terminal an interrupt takes the progress line off before its own line.
TEST_F(Output, InterruptLineTakesThePlaceOfTheProgressLine)
{
    prepare({SELF_MASTER, UPLOAD, LOAD_OK});
    // The input stays open after its first bytes: the tool waits with its line drawn.
    // The shell's own standard error goes nowhere: some shells report a child killed by a
    // signal ("Terminated") and that line is not the tool's.
    tool_run run = start_tool(
        "script", {"-q", "-e", "-c",
                   subst("exec 3>&2 2>/dev/null; rm -f $D/in.fifo; mkfifo $D/in.fifo; "
                         "(head -c 300000 /dev/zero; sleep 30) > $D/in.fifo & "
                         "w=$!; $T/cfgpush -r $D/in.fifo $N 2>&3 & echo $! > $D/tool.pid; wait $!; s=$?; "
                         "kill $w; echo status=$s"),
                   "/dev/null"});
    // After the second chunk the first one's acknowledgement has been counted and drawn.
    std::string log;
    for (int i = 0; i < 500 && std::count(log.begin(), log.end(), '{') < 2; i++) {
        usleep(20000);
        log = node->log();
    }
    ASSERT_GE(std::count(log.begin(), log.end(), '{'), 2) << log;
    pid_t tool = static_cast<pid_t>(std::atoi(read_file(dir + "/tool.pid").c_str()));
    ASSERT_GT(tool, 0);
    kill(tool, SIGTERM);
    tool_result r = finish_tool(run, 60);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("\rcfgpush: ")) << testing::PrintToString(r.out);
    EXPECT_TRUE(contains(r.out, subst("\r\033[Kcfgpush: interrupted during the upload of $D/in.fifo, before the "
                                      "node could load it: the node drops the uploaded files, nothing was "
                                      "loaded\r\nstatus=143\r\n")))
        << testing::PrintToString(r.out);
}

}  // namespace
