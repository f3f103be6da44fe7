// SPDX-License-Identifier: Apache-2.0
// Interrupted runs: the line each tool prints about where it stood, the death by
// the signal, what the node then holds; -v lines that arrive while the tool runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Waits until check() holds, for at most timeout_ms.
template <typename Check> bool wait_for(Check check, int timeout_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!check()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A FIFO the tool reads as its input file, fed by the test piece by piece; the
// tool reads to its end only once the test closes it.
struct fifo_input {
    std::string path;
    int fd = -1;
    fifo_input() : path(temp_path("input.cfg"))
    {
        mkfifo(path.c_str(), 0600);
        // Read-write: the tool's open does not wait, and a tool gone does not kill the test.
        fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }
    ~fifo_input() { close_input(); }
    // Writes data as the tool takes it; false when it stops taking it for 10 s.
    bool feed(const std::string &data)
    {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
        }
        return true;
    }
    void close_input()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// One reference node with its database, loaded with "old" configuration files
// before each run; the tool's input comes through a FIFO.
class CfgpushInterrupt : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        node = std::make_unique<erl_node>("ci", node_kind::refnode);
        tool_result r = run_tool(tool_path("nodejoin"), {"-k", "-i", node->name()});
        ASSERT_EQ(0, r.status) << r.err;
    }
    static void TearDownTestSuite() { node.reset(); }
    void SetUp() override
    {
        old_reg = temp_path("old_reg.cfg");
        old_div = temp_path("old_div.cfg");
        fresh = temp_path("new.cfg");
        write_file(old_reg, "old registry");
        write_file(old_div, "old dividazer");
        write_file(fresh, pattern(300000));
        tool_result r = run_tool(tool_path("cfgpush"), {"-r", old_reg, "-a", old_div, node->name()});
        ASSERT_EQ(0, r.status) << r.err;
    }
    // True when the node's loaded kind holds the bytes of file.
    static bool holds(const char *kind, const std::string &file)
    {
        return node->eval("[{_, _, _, C}] = mnesia:dirty_read(loaded_config, " + std::string(kind) +
                          "), {ok, B} = file:read_file(\"" + file + "\"), C =:= B.") == "true";
    }
    // Sizes of the node's temporary files of the run of process pid.
    static std::string temp_files(pid_t pid)
    {
        return node->eval("[filelib:file_size(F) || F <- filelib:wildcard(\"/tmp/*_file" + std::to_string(pid) +
                          ".*\")].");
    }
    static std::unique_ptr<erl_node> node;
    std::string old_reg, old_div, fresh;
};
std::unique_ptr<erl_node> CfgpushInterrupt::node;

// A write lock on the configuration table, held by a process of the node's own
// until released (or the guard goes).
struct table_lock {
    erl_node &node;
    bool held;
    table_lock(erl_node &n, bool take) : node(n), held(take)
    {
        if (held)
            node.eval("T = self(), P = spawn(fun() -> mnesia:transaction(fun() -> "
                      "mnesia:lock({table, loaded_config}, write), T ! locked, "
                      "receive release -> ok end end) end), "
                      "receive locked -> ok end, register(test_lock, P), ok.");
    }
    ~table_lock() { release(); }
    void release()
    {
        if (held)
            node.eval("test_lock ! release, ok.");
        held = false;
    }
};

const char CUT[] = "cfgpush: interrupted during the upload of #F, before the node could load it: the node "
                   "drops the uploaded files, nothing was loaded\n";
const char LOADING[] = "cfgpush: interrupted while the node was loading the configuration: the load may still "
                       "complete\n";

// The signal at each stage of an upload: before, during and after its last
// chunk. Until the node loads, it drops what it got and keeps the old files;
// once loading it completes.
TEST_F(CfgpushInterrupt, EachStageOfAnUpload)
{
    struct {
        const char *name;
        bool with_div;   // -a with a regular file first: complete before the FIFO's upload
        size_t written;  // bytes of the 300000 in the FIFO before the signal
        bool closed;     // the FIFO closed: the upload ends, the load starts (and waits on a lock)
        int sig;
        const char *line;
        const char *temp;  // the node's temporary files when the signal comes
    } cases[] = {
        {"before the last chunk", false, 100000, false, SIGINT, CUT, "[100000]"},
        {"last bytes sent, no eof yet", false, 300000, false, SIGTERM, CUT, "[300000]"},
        {"first file complete, second cut", true, 100000, false, SIGHUP, CUT, "[13,100000]"},
        {"after the last chunk: loading", true, 300000, true, SIGTERM, LOADING, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fifo_input in;
        table_lock lock(*node, c.closed);  // the load waits for the table until the test lets it go
        std::vector<std::string> args{"-v", "-r", in.path};
        if (c.with_div) {
            write_file(fresh + ".div", "new dividazer");
            args.insert(args.end(), {"-a", fresh + ".div"});
        }
        args.push_back(node->name());
        tool_run run = start_tool(tool_path("cfgpush"), args);
        ASSERT_TRUE(in.feed(pattern(300000).substr(0, c.written)));
        if (c.closed) {
            in.close_input();
            // Loading: the node has claimed the uploads (they are no longer waiting
            // for their tool) and not yet removed them.
            ASSERT_TRUE(wait_for([&] {
                return node->eval("maps:size(sys:get_state(refnode_upload)).") == "0" &&
                       temp_files(run.pid) == "[13,300000]";
            })) << node->eval("sys:get_state(refnode_upload).") << read_file(run.out_path);
        } else {
            ASSERT_TRUE(wait_for([&] { return temp_files(run.pid) == c.temp; })) << temp_files(run.pid);
        }
        kill(run.pid, c.sig);
        tool_result r = finish_tool(run);
        lock.release();
        EXPECT_EQ(c.sig, r.signal);
        EXPECT_EQ(replace_all(c.line, "#F", in.path), r.err);
        // Every -v line printed so far is there, though the tool died.
        std::string out = "Initializing node communication\nConnecting to " + node->name() + "\n" + node->name() +
                          ": get master node\n" +
                          (c.with_div ? "Transfer " + fresh + ".div\n" + fresh + ".div transferred\n" : "") +
                          "Transfer " + in.path + "\n" +
                          (c.closed ? in.path + " transferred\n" + node->name() + ": Verifying configuration\n" : "");
        EXPECT_EQ(out, r.out);
        // What the node holds in the end: no temporary file; the old or the new configuration.
        EXPECT_TRUE(wait_for([&] { return temp_files(run.pid) == "[]"; })) << temp_files(run.pid);
        if (c.closed) {
            write_file(fresh + ".copy", pattern(300000));
            EXPECT_TRUE(wait_for([&] { return holds("reg_config", fresh + ".copy"); }));
            EXPECT_TRUE(holds("dividazer_config", fresh + ".div"));
        } else {
            EXPECT_TRUE(holds("reg_config", old_reg));
            EXPECT_TRUE(holds("dividazer_config", old_div));
        }
    }
}

// A signal ignored from the start (nohup, a background job) stays ignored.
TEST_F(CfgpushInterrupt, IgnoredSignalsStayIgnored)
{
    fifo_input in;
    tool_run run = start_tool("sh", {"-c", "trap '' INT HUP; exec \"$0\" \"$@\"", tool_path("cfgpush"), "-r",
                                     in.path, node->name()});
    ASSERT_TRUE(in.feed(pattern(300000).substr(0, 100000)));
    ASSERT_TRUE(wait_for([&] { return temp_files(run.pid) == "[100000]"; })) << temp_files(run.pid);
    kill(run.pid, SIGINT);
    kill(run.pid, SIGHUP);
    ASSERT_TRUE(in.feed(pattern(300000).substr(100000)));
    in.close_input();
    tool_result r = finish_tool(run);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    write_file(fresh + ".copy", pattern(300000));
    EXPECT_TRUE(holds("reg_config", fresh + ".copy"));
}

// -v lines into a pipe arrive as they are printed, not when the tool ends.
TEST_F(CfgpushInterrupt, VerboseLinesReachAPipeAtOnce)
{
    fifo_input in;
    std::string out_path = temp_path("out.pipe");
    ASSERT_EQ(0, mkfifo(out_path.c_str(), 0600));
    int out = open(out_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(out, 0);
    tool_run run = start_tool(tool_path("cfgpush"), {"-v", "-r", in.path, node->name()}, {}, out_path);
    std::string got;
    const std::string before = "Initializing node communication\nConnecting to " + node->name() + "\n" +
                               node->name() + ": get master node\nTransfer " + in.path + "\n";
    ASSERT_TRUE(wait_for([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(out, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got == before;
    })) << got;
    EXPECT_EQ(0, waitpid(run.pid, nullptr, WNOHANG));  // still running, waiting for its input
    in.close_input();
    tool_result r = finish_tool(run);
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(out);
    EXPECT_EQ(1, r.status);  // an empty file: the node refuses it
    EXPECT_EQ(before + in.path + " transferred\n" + node->name() + ": Verifying configuration\nClosing connection to " +
                  node->name() + "\n",
              got);
}

// Two runs with the same process id (each the first process of its own PID
// namespace, as in two containers) on two hosts, uploading at once to one
// master: each run has its own temporary file, and each load holds its own bytes.
TEST_F(CfgpushInterrupt, TwoRunsOfOnePidOnTwoHosts)
{
    if (getuid() != 0 || system("unshare --pid --fork --uts --mount true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare with PID, UTS and mount namespaces";
    // The hosts file inside: this machine's, plus the two hosts' names.
    std::string hosts = temp_path("hosts");
    write_file(hosts, read_file("/etc/hosts") + "127.0.0.1 web1\n127.0.0.1 web2\n");
    const std::string data[2] = {pattern(300000), pattern(300007).substr(7)};
    fifo_input in[2];
    tool_run runs[2];
    for (int i = 0; i < 2; i++) {
        std::string host = "web" + std::to_string(i + 1);
        runs[i] = start_tool("unshare", {"--pid", "--fork", "--kill-child", "--uts", "--mount", "sh", "-c",
                                         "hostname " + host + " && mount --bind " + hosts +
                                             " /etc/hosts && exec \"$0\" \"$@\"",
                                         tool_path("cfgpush"), "-r", in[i].path, node->name()});
        ASSERT_TRUE(in[i].feed(data[i].substr(0, 100000)));
    }
    // Both uploads under way at once, each into a file of its own.
    const std::regex both("\\[\\{\"registry_file1\\.web1\\.[0-9a-f]{16}\",100000\\},\\s*"
                          "\\{\"registry_file1\\.web2\\.[0-9a-f]{16}\",100000\\}\\]");
    std::string files;
    EXPECT_TRUE(wait_for([&] {
        files = node->eval("lists:sort([{filename:basename(F), filelib:file_size(F)} || "
                           "F <- filelib:wildcard(\"/tmp/registry_file1.*\")]).");
        return std::regex_match(files, both);
    })) << files;
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(in[i].feed(data[i].substr(100000)));
        in[i].close_input();
        tool_result r = finish_tool(runs[i]);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        std::string copy = temp_path("copy");
        write_file(copy, data[i]);
        EXPECT_TRUE(holds("reg_config", copy));
    }
}

// The tool as the first process of a PID namespace (a container's init), where
// the default action of a signal it raises itself does not apply: it still ends,
// with the shell's status for the signal, after its line.
TEST_F(CfgpushInterrupt, FirstProcessOfAPidNamespace)
{
    if (getuid() != 0 || system("unshare --pid --fork true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare with a PID namespace";
    fifo_input in;
    tool_run run = start_tool("unshare", {"--pid", "--fork", "--kill-child", tool_path("cfgpush"), "-r", in.path,
                                          node->name()});
    ASSERT_TRUE(in.feed(pattern(100000)));
    ASSERT_TRUE(wait_for([&] { return temp_files(1) == "[100000]"; })) << temp_files(1);
    std::string children = read_file("/proc/" + std::to_string(run.pid) + "/task/" + std::to_string(run.pid) +
                                     "/children");
    pid_t tool = static_cast<pid_t>(std::atoi(children.c_str()));
    ASSERT_GT(tool, 0) << children;
    kill(tool, SIGTERM);
    tool_result r = finish_tool(run, 20);
    EXPECT_EQ(128 + SIGTERM, r.status);  // unshare passes the tool's end on
    EXPECT_EQ(replace_all(CUT, "#F", in.path), r.err);
    EXPECT_TRUE(wait_for([&] { return temp_files(1) == "[]"; })) << temp_files(1);
    EXPECT_TRUE(holds("reg_config", old_reg));
}

// Fixture nodes N1 and N2: the line of each stage where a run waits on the
// node, and the default action for the commands that change nothing.
TEST(ToolInterrupt, WhereTheRunStood)
{
    signal(SIGPIPE, SIG_IGN);
    erl_node n1("ti"), n2("tj");
    n1.eval("mapadm_fixture:start_hook().");
    const char *HANG = "fun(_) -> receive after infinity -> ok end end.";
    std::string text = temp_path("update.txt");
    write_file(text, "k\tv\n");
    fifo_input in;
    struct {
        const char *name;
        node_script script1, script2;  // of N1 and N2
        std::string tool;
        std::vector<std::string> args;
        const char *wait;  // the call recorded on N1 (or N2: "2 ...") once the run is there
        int sig;
        std::string line;  // "" for the default action
    } cases[] = {
        {"cfgpush before the upload", {{"oam", "get_load_node", HANG}}, {}, "cfgpush", {"-r", text, "#1"},
         "oam:get_load_node", SIGTERM, "cfgpush: interrupted before the upload: nothing was loaded\n"},
        {"nodejoin initialising", {{"oam", "initialize_system", HANG}}, {}, "nodejoin", {"-i", "#1", "#2"},
         "oam:initialize_system", SIGINT,
         "nodejoin: interrupted while the system was being initialised on #1, #2: it may complete; "
         "no node was stopped\n"},
        {"nodejoin attaching the second",
         {{"oam", "attach", "fun([N, _]) -> case atom_to_list(N) of \"x2\" ++ _ -> receive after infinity -> "
                            "ok end; _ -> ok end end."}},
         {}, "nodejoin", {"#1", "x1@#H", "x2@#H"}, "oam:attach(x2", SIGHUP,
         "nodejoin: interrupted while attaching x2@#H: it may complete; attached before: x1@#H; no node was "
         "stopped\n"},
        {"nodejoin stopping the second", {}, {{"oam", "stop_node", HANG}}, "nodejoin", {"-i", "#1", "#2"},
         "2 oam:stop_node", SIGTERM,
         "nodejoin: interrupted after the system was initialised on #1, #2; stopped: #1; stopping #2 (it may "
         "stop)\n"},
        {"mapadm -u uploading", {{"mapadm", "receive_file_init", "fun([S | _]) -> mapadm_fixture:receiver(S, "
                                                                 "\"h1\") end."}},
         {}, "mapadm", {"-u", in.path, "tab", "#1"}, "mapadm:receive_file_init", SIGINT,
         "mapadm: interrupted during the upload of " + in.path +
             ": the node drops the partial file, the table was not changed\n"},
        {"mapadm -u installing",
         {{"mapadm", "receive_file_init", "fun([S | _]) -> mapadm_fixture:receiver(S, \"h1\") end."},
          {"mapadm", "handle_received_file", HANG}},
         {}, "mapadm", {"-u", text, "tab", "#1"}, "mapadm:handle_received_file", SIGTERM,
         "mapadm: interrupted while the node was installing " + text + ": the table may be changed\n"},
        {"mapadm -L: default action", {{"hook_process", "message", HANG}}, {}, "mapadm", {"-L", "tab", "#1"},
         "hook_process:message", SIGINT, ""},
        {"recview -l: default action", {{"oam", "list_logs", HANG}}, {}, "recview", {"-l", "#1"}, "oam:list_logs",
         SIGTERM, ""},
    };
    auto expand = [&](std::string s) {
        s = replace_all(s, "#1", n1.name());
        s = replace_all(s, "#2", n2.name());
        return replace_all(s, "#H", cluster().host);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        n1.reset();
        n2.reset();
        for (const auto &step : c.script1)
            n1.on(step[0], step[1], step[2]);
        for (const auto &step : c.script2)
            n2.on(step[0], step[1], step[2]);
        std::vector<std::string> args;
        for (const auto &a : c.args)
            args.push_back(expand(a));
        tool_run run = start_tool(tool_path(c.tool), args);
        std::string wait = c.wait;
        erl_node &at = wait.compare(0, 2, "2 ") == 0 ? n2 : n1;
        if (&at == &n2)
            wait.erase(0, 2);
        EXPECT_NE(std::string::npos, at.wait_log(wait).find(wait)) << at.log();
        kill(run.pid, c.sig);
        tool_result r = finish_tool(run);
        EXPECT_EQ(c.sig, r.signal);
        EXPECT_EQ(expand(c.line), r.err);
        n1.wait_no_callers();
        n2.wait_no_callers();
    }
}

}  // namespace
