// SPDX-License-Identifier: Apache-2.0
// Bad command lines and files: over-long names and arguments, cookie files
// that are directories, FIFOs or unreadable, HOME unset or too long, file
// arguments that are directories, output to a full device. Each ends with its
// stated message and status.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

const char NO_COOKIE[] = "$HOME/.erlang.cookie not found or with wrong permissions\n";

// A command line of each tool that is accepted and then reads the cookie and
// connects to node.
std::vector<std::pair<std::string, std::vector<std::string>>> each_tool(const std::string &node,
                                                                       const std::string &file)
{
    return {{"cfgpush", {"-r", file, node}},
            {"recview", {"-l", node}},
            {"nodejoin", {"-i", node}},
            {"mapadm", {"-H", node}}};
}

// A home directory that others may enter, holding what make_cookie puts there.
std::string open_home(const std::string &name)
{
    std::string home = "/tmp/" + name + "." + std::to_string(getpid());
    mkdir(home.c_str(), 0755);
    chmod(home.c_str(), 0755);
    return home;
}

TEST(BadCookie, EachToolGivesTheCookieMessage)
{
    std::string file = temp_path("reg.cfg");
    write_file(file, "r\n");
    std::string dir_home = temp_path("dirhome");
    mkdir(dir_home.c_str(), 0700);
    mkdir((dir_home + "/.erlang.cookie").c_str(), 0700);
    // Opening a FIFO for reading waits for a writer: the tool must not.
    std::string fifo_home = temp_path("fifohome");
    mkdir(fifo_home.c_str(), 0700);
    ASSERT_EQ(0, mkfifo((fifo_home + "/.erlang.cookie").c_str(), 0600));
    std::string long_home = "/" + std::string(1008, 'h');  // 1009 characters
    const std::pair<const char *, std::string> cases[] = {
        {"HOME unset", "HOME"},
        {"HOME of 1009 characters", "HOME=" + long_home},
        {"cookie a directory", "HOME=" + dir_home},
        {"cookie a FIFO", "HOME=" + fifo_home},
    };
    for (const auto &c : cases) {
        for (const auto &t : each_tool("n1@" + cluster().host, file)) {
            SCOPED_TRACE(std::string(c.first) + ": " + t.first);
            tool_result r = run_tool(tool_path(t.first), t.second, {c.second}, "", 10);
            EXPECT_EQ(2, r.status);
            EXPECT_EQ("", r.out);
            EXPECT_EQ(NO_COOKIE, r.err);
        }
    }
}

// Root reads a file whatever its mode: the tools run as nobody for this.
TEST(BadCookie, UnreadableCookie)
{
    if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the tools as another user";
    std::string home = open_home("badcookie");
    std::string cookie = home + "/.erlang.cookie";
    write_file(cookie, "secret\n");
    chmod(cookie.c_str(), 0600);  // root's, unreadable for nobody
    std::string file = home + "/reg.cfg";
    write_file(file, "r\n");
    chmod(file.c_str(), 0644);
    for (const auto &t : each_tool("n1@" + cluster().host, file)) {
        SCOPED_TRACE(t.first);
        std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", tool_path(t.first)};
        args.insert(args.end(), t.second.begin(), t.second.end());
        tool_result r = run_tool("/usr/bin/setpriv", args, {"HOME=" + home}, "", 10);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(NO_COOKIE, r.err);
    }
    unlink(cookie.c_str());
    unlink(file.c_str());
    rmdir(home.c_str());
}

// Names longer than a node name can be: the unreachable message, never an overrun.
TEST(BadNodeName, OverLongNamesAreUnreachable)
{
    std::string file = temp_path("reg.cfg");
    write_file(file, "r\n");
    const std::string host = cluster().host;
    const struct {
        std::string name;
        int code;
    } names[] = {
        {std::string(300, 'a') + "@" + host, -1},     // alive part over the limit
        {"a@" + std::string(300, 'h'), -1},           // host part over the limit
        {std::string(100000, 'n'), -1},               // no '@' either
        {std::string(200, 'a') + "@" + host, -3},     // long, but a name: nobody has it
    };
    for (const auto &n : names) {
        for (const auto &t : each_tool(n.name, file)) {
            SCOPED_TRACE(t.first + " " + std::to_string(n.name.size()));
            tool_result r = run_tool(tool_path(t.first), t.second);
            std::string unreachable = "Node " + n.name + " is unreachable (" + std::to_string(n.code) + ")";
            const std::string expected = t.first == "mapadm"     ? "mapadm: Node is unreachable\n"
                                         : t.first == "nodejoin" ? unreachable
                                                                 : unreachable + "\n";
            EXPECT_EQ(1, r.status);
            EXPECT_EQ("", r.out);
            EXPECT_TRUE(expected == r.err) << r.err.substr(0, 200);
        }
    }
}

class BadInput : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        node = std::make_unique<erl_node>("bi");
        dir = temp_path("adir");
        mkdir(dir.c_str(), 0755);
    }
    static void TearDownTestSuite() { node.reset(); }
    void SetUp() override { node->reset(); }

    static tool_result run(const std::string &tool, const std::vector<std::string> &args)
    {
        std::vector<std::string> a;
        for (const auto &s : args)
            a.push_back(replace_all(replace_all(s, "$NODE", node->name()), "$DIR", dir));
        tool_result r = run_tool(tool_path(tool), a);
        node->wait_no_callers();  // mapadm is always c42: the node must have seen it go
        return r;
    }
    // The calls the node recorded, the caller column left out.
    static std::string calls() { return recorded(node->log()); }

    static std::unique_ptr<erl_node> node;
    static std::string dir;
};
std::unique_ptr<erl_node> BadInput::node;
std::string BadInput::dir;

// A node name too long to be an atom among nodejoin's later operands: nothing
// malformed goes to the node, nothing is attached, the name is unreachable.
TEST_F(BadInput, NodejoinOperandTooLongForANodeName)
{
    const std::string longer = std::string(300, 'x') + "@" + cluster().host;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-k", "-i", "$NODE", longer},
                                                 std::vector<std::string>{"-k", "$NODE", "ok@" + cluster().host,
                                                                          longer}}) {
        SCOPED_TRACE(args[1]);
        node->reset();
        tool_result r = run("nodejoin", args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("Node " + longer + " is unreachable (-1)", r.err);
        EXPECT_EQ("", node->log());
    }
}

// A directory as the file to upload fails as an unreadable file does: before any call.
TEST_F(BadInput, FileArgumentIsADirectory)
{
    node->on("oam", "get_load_node", "fun(_) -> node() end.");
    tool_result r = run("cfgpush", {"-r", "$DIR", "$NODE"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(dir + ": Couldn't load file\n", r.err);
    EXPECT_EQ("oam:get_load_node()\n", calls());

    node->reset();
    r = run("mapadm", {"-u", "$DIR", "tab", "$NODE"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("mapadm: File copy failed\n", r.err);
    EXPECT_EQ("", node->log());

    node->reset();
    r = run("mapadm", {"-i", "$DIR", "$NODE"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("mapadm: File copy failed\n", r.err);
    EXPECT_EQ("mapadm:check_recv()\n", calls());
}

// A path too long for the system is a file that cannot be opened.
TEST_F(BadInput, OverLongPathMakesNoUploadCall)
{
    for (size_t size : {5000, 100000}) {
        node->reset();
        node->on("oam", "get_load_node", "fun(_) -> node() end.");
        std::string path(size, 'p');
        tool_result r = run("cfgpush", {"-a", path, "$NODE"});
        EXPECT_EQ(255, r.status);
        EXPECT_TRUE(path + ": Couldn't load file\n" == r.err) << r.err.size() << " bytes";
        EXPECT_EQ("oam:get_load_node()\n", calls());
    }
}

// Long texts go to the node whole; a table name too long for an atom makes no call.
TEST_F(BadInput, LongTextsAndTableNames)
{
    const std::string key(100000, 'k');
    node->on("hook", "x_lookup", "fun([_, K]) -> integer_to_list(length(K)) end.");
    tool_result r = run("mapadm", {"-l", "tab", key, "$NODE"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("100000\n", r.out);

    node->reset();
    node->on("oam", "mk_log_search", "fun([_, _, R, _]) -> {ok, length(R)} end.");
    node->on("oam", "get_log",
             "fun([S, T, _, _, N]) -> stream_fixture:start(S, [ack, {send, integer_to_binary(length(T) + N)}, ack,"
             " {send, done}, ack]) end.");
    r = run("recview", {"-r", std::string(100000, 'r'), "-t", std::string(120000, 't'), "$NODE"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("220000", r.out);

    const std::string tab255(255, 't'), tab256(256, 't');
    node->reset();
    node->on("hook", "x_lookup", "fun([T, _]) -> integer_to_list(length(atom_to_list(T))) end.");
    r = run("mapadm", {"-l", tab255, "key", "$NODE"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("255\n", r.out);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } too_long[] = {
        {{"-l", tab256, "key", "$NODE"}, "mapadm: No responce in rpc\n"},
        {{"-e", tab256, "$NODE"}, "mapadm: No responce in rpc\n"},
        {{"-h", tab256, "$NODE"}, "mapadm: No responce in rpc\n"},
        {{"-u", "/dev/null", tab256, "$NODE"}, "mapadm: File copy failed\n"},
        {{"-s", tab256, "$NODE"}, "mapadm: Can't send message to node \n"},
    };
    for (const auto &c : too_long) {
        SCOPED_TRACE(c.args[0]);
        node->reset();
        r = run("mapadm", c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", node->log());
    }
}

// Output that cannot be written is no success: a listing or a series printed
// to a full device ends with status 1, as recview's log does.
TEST_F(BadInput, OutputToAFullDevice)
{
    node->eval("mapadm_fixture:start_hook().");
    node->on("hook_process", "message", "fun([P | _]) -> P ! <<\"row\">>, P ! \"line\", P ! eof end.");
    node->on("oam", "mk_log_search", "fun(_) -> {ok, spec} end.");
    node->on("oam", "get_log",
             "fun([S | _]) -> stream_fixture:start(S, [ack, {send, <<\"entry\">>}, ack, {send, done}, ack]) end.");
    const std::vector<std::string> runs[] = {
        {"mapadm", "-L", "tab", "$NODE"}, {"mapadm", "-H", "$NODE"}, {"recview", "-t", "traffic", "$NODE"}};
    for (const auto &args : runs) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::string line = "\"$0\" \"$@\" >/dev/full";
        std::vector<std::string> a{"-c", line, tool_path(args[0])};
        for (size_t i = 1; i < args.size(); i++)
            a.push_back(replace_all(args[i], "$NODE", node->name()));
        tool_result r = run_tool("bash", a);
        node->wait_no_callers();
        EXPECT_EQ(1, r.status);
    }
}

}  // namespace
