// SPDX-License-Identifier: Apache-2.0
// cfgpush against fixture nodes that record every call and upload, and against
// reference nodes that keep the loaded configuration in their database.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The exact text cfgpush prints on stderr for any command-line error, compared byte for byte, so
// its spacing and wording must stay as they are.
const char USAGE[] =
    "Usage: cfgpush [-r File] [-a File] [-v] RunningNode\n\n-r File\n"
    "    Load a new registry configuration file, refer to\n"
    "    dirconf-*(5) for more details.  \n-a File\n"
    "    Load a new dividazer settings file, refer to \n"
    "    \"Dividazation Funcational Specification\" for more details.\n-v\n    Verbose\n";

// Expected on stderr, with status 2, whenever the cookie cannot be read.
const char NO_COOKIE[] = "$HOME/.erlang.cookie not found or with wrong permissions\n";

// Behaviour for oam:get_load_node: the node returns its own name, so the node asked is the master
// and the tool stays connected to it.
const char SELF_MASTER[] = "fun(_) -> node() end.";
// Behaviour for oam:load_distribute_init: S, the first argument, is the tool's process (logged as
// <c#P@#H>), and upload_fixture started with no scripted actions accepts the upload, logging each
// chunk and the final eof.
const char RECEIVER[] = "fun([S, _, _]) -> upload_fixture:start(S, []) end.";
// Drops the connection to whoever called and never answers. In FailedLoadEndsWith1 this gives
// reply code -1, and in NoMaster it gives an empty stderr.
const char DISCONNECT[] = "fun(_) -> erlang:disconnect_node(fixture:caller()), receive after infinity -> ok end end.";

// env entries are handed to run_tool as they are; the default list is empty.
tool_result cfgpush(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    return run_tool(tool_path("cfgpush"), args, env);
}

// Two fixture nodes, A and B; the tool runs in a directory holding reg.cfg and div.cfg.
class Cfgpush : public testing::Test {
protected:
    // Both nodes are started once for the whole suite and shared by every test, so each test
    // relies on reset() to begin with empty logs.
    static void SetUpTestSuite()
    {
        for (auto &n : nodes)
            n = std::make_unique<erl_node>("cp");
    }
    static void TearDownTestSuite()
    {
        for (auto &n : nodes)
            n.reset();
    }
    // dir is the directory temp_path puts its files in, found by cutting off the last path
    // component. reg.cfg holds 11 bytes and div.cfg holds 7, which is where {chunk,11} and
    // {chunk,7} in the expected logs come from.
    void SetUp() override
    {
        reset();
        dir = temp_path("reg.cfg");
        dir.erase(dir.rfind('/'));
        write_file(dir + "/reg.cfg", "registry=1\n");
        write_file(dir + "/div.cfg", "divide\n");
        // getcwd fails on a longer path, and the assertion then stops the test before chdir.
        char cwd[4096];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        old_dir = cwd;
        ASSERT_EQ(0, chdir(dir.c_str()));  // the tool inherits it: relative paths stay relative
    }
    // Returns to the starting directory so that relative paths in later tests resolve as they did
    // before.
    void TearDown() override { ASSERT_EQ(0, chdir(old_dir.c_str())); }

    // Both nodes forget; A names itself master and receives uploads.
    static void reset()
    {
        // Waits for any caller of the previous run to go before clearing, so its late calls cannot
        // show up in the next test's log. The reset also forgets the installed behaviours, so A's
        // two are installed again.
        for (auto &n : nodes) {
            n->wait_no_callers();
            n->reset();
        }
        nodes[0]->on("oam", "get_load_node", SELF_MASTER);
        nodes[0]->on("oam", "load_distribute_init", RECEIVER);
    }
    // Replaces #A, #B with the node names, #H with the host, #P with the
    // tool's process id (read from the caller column of either log) and #T with
    // the temporary files' suffix <pid>.<host>.<16 hex digits>, the random part
    // read from the first temporary name in the logs.
    static std::string subst(std::string s)
    {
        // suffix starts as the placeholder itself: when no temporary name appears in the logs, #T
        // is left unchanged in the expected text.
        std::string pid, suffix = "#T";
        for (auto &n : nodes) {
            std::string log = n->log();
            // A caller such as "c1234@host" gives pid "1234": the text from index 1 up to the '@'.
            std::string caller = first_caller(log);  // c<pid>@host
            if (pid.empty() && !caller.empty())
                pid = caller.substr(1, caller.find('@') - 1);
            std::smatch m;
            // Matches, for example, _file1234.host.0123456789abcdef followed by the closing quote.
            // The group keeps the 16 hex digits.
            std::regex form("_file" + pid + "\\." + cluster().host + "\\.([0-9a-f]{16})\"");
            // Only the first match counts. Both logs are searched because, after a redirect, the
            // uploads are logged on B.
            if (suffix == "#T" && !pid.empty() && std::regex_search(log, m, form))
                suffix = pid + "." + cluster().host + "." + m[1].str();
        }
        const std::pair<std::string, std::string> keys[] = {{"#A", nodes[0]->name()}, {"#B", nodes[1]->name()},
                                                            {"#H", cluster().host},   {"#P", pid},
                                                            {"#T", suffix}};
        for (const auto &k : keys)
            s = replace_all(s, k.first, k.second);
        return s;
    }
    static std::string name(int i) { return nodes[i]->name(); }

    std::string dir, old_dir;
    static std::unique_ptr<erl_node> nodes[2];
};
std::unique_ptr<erl_node> Cfgpush::nodes[2];

// Each bad command line is run both with the real home and with a home that has no cookie. The
// same usage text and status 2 in both cases show that the arguments are checked before the cookie
// is read. A's empty log shows no call was made.
TEST_F(Cfgpush, CommandLineErrorsShowUsage)
{
    std::string no_cookie_home = temp_path("empty");
    const std::vector<std::string> cases[] = {
        {},
        {"#A"},
        {"-v", "#A"},
        {"-r"},
        {"#A", "-r"},
        {"-a", "div.cfg"},
        {"-x", "-r", "reg.cfg", "#A"},
        {"-r", "reg.cfg", "#A", "#B"},
        {"-r", "reg.cfg", "#A", "-v"},
        {"#A", "-r", "reg.cfg"},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(testing::PrintToString(row));
        std::vector<std::string> args;
        for (const auto &a : row)
            args.push_back(subst(a));
        for (const std::string &home : {cluster().home, no_cookie_home}) {
            tool_result r = cfgpush(args, {"HOME=" + home});
            EXPECT_EQ(2, r.status);
            EXPECT_EQ("", r.out);
            EXPECT_EQ(USAGE, r.err);
        }
    }
    EXPECT_EQ("", nodes[0]->log());
}

// One run uses a home with no cookie file. The other uses a bare "HOME" entry, the form the
// bad-input tests label as HOME unset.
TEST_F(Cfgpush, MissingCookie)
{
    for (const std::string &env : {"HOME=" + temp_path("nocookie"), std::string("HOME")}) {
        tool_result r = cfgpush({"-r", "reg.cfg", name(0)}, {env});
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(NO_COOKIE, r.err);
    }
    EXPECT_EQ("", nodes[0]->log());
}

// What reaches the master: the dividazer file first, the registry tuple first in Configs.
TEST_F(Cfgpush, UploadsAndLoadTuples)
{
    const std::string div = "c#P@#H oam:load_distribute_init(<c#P@#H>,\"div.cfg\",\"/tmp/dividazer_file#T\")\n"
                            "{chunk,7}\neof\n";
    const std::string reg = "c#P@#H oam:load_distribute_init(<c#P@#H>,\"reg.cfg\",\"/tmp/registry_file#T\")\n"
                            "{chunk,11}\neof\n";
    const std::string div_tuple = "{dividazer_config,\"div.cfg\",\"/tmp/dividazer_file#T\"}";
    const std::string reg_tuple = "{reg_config,\"reg.cfg\",\"/tmp/registry_file#T\"}";
    const std::string load = "c#P@#H oam:load(";
    struct {
        std::vector<std::string> args;
        std::string log;  // after get_load_node
    } cases[] = {
        {{"-a", "div.cfg"}, div + load + "[" + div_tuple + "])\n"},
        {{"-r", "reg.cfg"}, reg + load + "[" + reg_tuple + "])\n"},
        {{"-a", "div.cfg", "-r", "reg.cfg"}, div + reg + load + "[" + reg_tuple + "," + div_tuple + "])\n"},
        {{"-r", "reg.cfg", "-a", "div.cfg"}, div + reg + load + "[" + reg_tuple + "," + div_tuple + "])\n"},
        {{"-r", "div.cfg", "-r", "reg.cfg"}, reg + load + "[" + reg_tuple + "])\n"},
        {{"-r./reg.cfg"},
         "c#P@#H oam:load_distribute_init(<c#P@#H>,\"./reg.cfg\",\"/tmp/registry_file#T\")\n{chunk,11}\neof\n" +
             load + "[{reg_config,\"./reg.cfg\",\"/tmp/registry_file#T\"}])\n"},
    };
    // Each case starts from reset() because the node logs build up across runs.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        reset();
        std::vector<std::string> args = c.args;
        args.push_back(name(0));
        tool_result r = cfgpush(args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("", r.err);
        // subst runs after the tool, because #P and #T can only be read from the logs the run
        // produced.
        EXPECT_EQ(subst("c#P@#H oam:get_load_node()\n" + c.log), nodes[0]->log());
    }
}

// An absolute path reaches the load tuple unchanged, since the tool adds nothing to the path it is
// given.
TEST_F(Cfgpush, AbsolutePathIsSentAsTyped)
{
    std::string path = dir + "/reg.cfg";
    tool_result r = cfgpush({"-r", path, name(0)});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos,
              nodes[0]->log().find(subst("oam:load([{reg_config,\"" + path + "\",\"/tmp/registry_file#T\"}])")));
}

TEST_F(Cfgpush, VerboseRunOnTheMaster)
{
    tool_result r = cfgpush({"-v", "-r", "reg.cfg", name(0)});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(subst("Initializing node communication\nConnecting to #A\n#A: get master node\n"
                    "Transfer reg.cfg\nreg.cfg transferred\n#A: Verifying configuration\n"
                    "Configuration loaded\nClosing connection to #A\n"),
              r.out);
}

// A names B as master. The tool closes A and uploads to B, and A's log holds only the
// get_load_node call. The later verbose lines and the closing line still name A, the node given on
// the command line.
TEST_F(Cfgpush, RedirectsToTheMaster)
{
    nodes[0]->on("oam", "get_load_node", "fun(_) -> '" + name(1) + "' end.");
    nodes[1]->on("oam", "load_distribute_init", RECEIVER);
    tool_result r = cfgpush({"-v", "-a", "div.cfg", "-r", "reg.cfg", name(0)});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    // The messages after the move still name the node given.
    EXPECT_EQ(subst("Initializing node communication\nConnecting to #A\n#A: get master node\n"
                    "Closing connection to #A\nConnecting to #B\n"
                    "Transfer div.cfg\ndiv.cfg transferred\nTransfer reg.cfg\nreg.cfg transferred\n"
                    "#A: Verifying configuration\nConfiguration loaded\nClosing connection to #A\n"),
              r.out);
    EXPECT_EQ(subst("c#P@#H oam:get_load_node()\n"), nodes[0]->log());
    EXPECT_EQ(subst("c#P@#H oam:load_distribute_init(<c#P@#H>,\"div.cfg\",\"/tmp/dividazer_file#T\")\n"
                    "{chunk,7}\neof\n"
                    "c#P@#H oam:load_distribute_init(<c#P@#H>,\"reg.cfg\",\"/tmp/registry_file#T\")\n"
                    "{chunk,11}\neof\n"
                    "c#P@#H oam:load([{reg_config,\"reg.cfg\",\"/tmp/registry_file#T\"},"
                    "{dividazer_config,\"div.cfg\",\"/tmp/dividazer_file#T\"}])\n"),
              nodes[1]->log());
}

// Failures to reach or find the master end with status 1 and no upload.
TEST_F(Cfgpush, NoMaster)
{
    const std::string absent = "absent@" + cluster().host;
    struct {
        std::string node;
        std::string get_load_node;  // behaviour of A
        std::string err;
        std::string out;  // with -v
    } cases[] = {
        {"#A", "fun(_) -> undefined end.", "Slave node #A can not get master node\n", ""},
        {"#A", "fun(_) -> \"#B\" end.", "Slave node #A can not get master node\n", ""},
        {"#A", "fun(_) -> {ok, '#B'} end.", "Slave node #A can not get master node\n", ""},
        {"#A", DISCONNECT, "", ""},
        {"#A", "fun(_) -> '" + absent + "' end.", "Node " + absent + " is unreachable (-3)\n",
         "Closing connection to #A\nConnecting to " + absent + "\n"},
        {"#A", "fun(_) -> nohost end.", "Node nohost is unreachable (-1)\n",
         "Closing connection to #A\nConnecting to nohost\n"},
        // A name from the node is printed with its control characters escaped.
        {"#A", "fun(_) -> 'evil\\n\\tname\\e[1m' end.", "Node evil\\n\\tname\\x1b[1m is unreachable (-1)\n",
         "Closing connection to #A\nConnecting to evil\\n\\tname\\x1b[1m\n"},
        // A name from the node with a newline: escaped in both lines, the reason still one line.
        {"#A", "fun(_) -> 'ab\\ncd@" + cluster().host + "' end.",
         "Node ab\\ncd@" + cluster().host + " is unreachable (-3)\n",
         "Closing connection to #A\nConnecting to ab\\ncd@" + cluster().host + "\n"},
        {absent, SELF_MASTER, "Node " + absent + " is unreachable (-3)\n", "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.get_load_node);
        reset();
        nodes[0]->on("oam", "get_load_node", subst(c.get_load_node));
        std::string node = subst(c.node);
        tool_result r = cfgpush({"-v", "-r", "reg.cfg", node});
        EXPECT_EQ(1, r.status);
        std::string err = subst(c.err);
        // With -v, a reason line of varying text follows the unreachable message. Only the fixed
        // prefix plus "Reason: " (8 characters) is compared. Counting exactly one newline after
        // the prefix checks that the reason stays on one line.
        if (err.find(" is unreachable ") != std::string::npos) {
            // -v: the reason follows on a line of its own
            EXPECT_EQ(err + "Reason: ", r.err.substr(0, err.size() + 8));
            EXPECT_EQ(1, std::count(r.err.begin() + err.size(), r.err.end(), '\n')) << r.err;
        } else {
            EXPECT_EQ(err, r.err);
        }
        std::string out = "Initializing node communication\nConnecting to " + node + "\n";
        if (c.out != "-")
            out += node + ": get master node\n" + subst(c.out);
        EXPECT_EQ(out, r.out);
        // No failure in finding the master may lead to an upload call.
        EXPECT_EQ(std::string::npos, nodes[0]->log().find("load_distribute_init"));
    }
}

// A missing file fails before any load_distribute_init, even when the other file exists. A text
// reply or an early normal exit from the receiver fails that transfer, the file's name goes into
// the message, and the next transfer is not tried.
TEST_F(Cfgpush, FailedTransfersEndWith255)
{
    struct {
        std::vector<std::string> args;
        const char *behaviour;  // of load_distribute_init on A
        std::string err;
        std::string log;  // calls on A after get_load_node, callers dropped
    } cases[] = {
        {{"-r", "missing.cfg"}, RECEIVER, "missing.cfg: Couldn't load file\n", ""},
        {{"-a", "missing.cfg", "-r", "reg.cfg"}, RECEIVER, "missing.cfg: Couldn't load file\n", ""},
        // The first of two transfers fails at the node: the second is not tried.
        {{"-r", "reg.cfg", "-a", "div.cfg"}, "fun(_) -> \"no room\" end.", "div.cfg: Couldn't load file\n",
         "oam:load_distribute_init(<c#P@#H>,\"div.cfg\",\"/tmp/dividazer_file#T\")\n"},
        {{"-a", "div.cfg", "-r", "reg.cfg"},
         "fun([S, _, _]) -> upload_fixture:start(S, [{answer, fun(_, _) -> [{exit, normal}] end}]) end.",
         "div.cfg: Couldn't load file\n",
         "oam:load_distribute_init(<c#P@#H>,\"div.cfg\",\"/tmp/dividazer_file#T\")\n{chunk,7}\n"},
        // A Result that is not a text is printed.
        {{"-r", "reg.cfg"},
         "fun([S, _, _]) -> upload_fixture:start(S, [{reply, fun(R) -> {{error, full}, R} end}]) end.",
         "{error, full}\n",
         "oam:load_distribute_init(<c#P@#H>,\"reg.cfg\",\"/tmp/registry_file#T\")\n{chunk,11}\neof\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        reset();
        nodes[0]->on("oam", "load_distribute_init", c.behaviour);
        std::vector<std::string> args = c.args;
        args.push_back(name(0));
        tool_result r = cfgpush(args);
        EXPECT_EQ(255, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
        std::string calls = recorded(nodes[0]->log());
        // recorded() has already dropped the caller column. Erasing up to the first newline also
        // drops the get_load_node line that every case shares.
        calls.erase(0, calls.find('\n') + 1);  // past get_load_node
        EXPECT_EQ(subst(c.log), calls);
    }
}

// Only the reply "ok" counts as success. The atom error and other text give -5 after the reply is
// printed. The tuple {badrpc, nodedown} gives -4. A lost connection gives -1 with nothing printed.
// The verbose closing line appears in every case.
TEST_F(Cfgpush, FailedLoadEndsWith1)
{
    struct {
        const char *behaviour;
        std::string err;
    } cases[] = {
        {"fun(_) -> error end.", "error\nUnable to load configuration (-5)\n"},
        {"fun(_) -> \"reg.cfg: bad syntax\" end.", "reg.cfg: bad syntax\nUnable to load configuration (-5)\n"},
        {"fun(_) -> {badrpc, nodedown} end.", "{badrpc, nodedown}\nUnable to load configuration (-4)\n"},
        {DISCONNECT, "Unable to load configuration (-1)\n"},
        {"fun(_) -> \"ok\" end.", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        reset();
        nodes[0]->on("oam", "load", c.behaviour);
        tool_result r = cfgpush({"-v", "-r", "reg.cfg", name(0)});
        EXPECT_EQ(c.err.empty() ? 0 : 1, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(subst("Initializing node communication\nConnecting to #A\n#A: get master node\n"
                        "Transfer reg.cfg\nreg.cfg transferred\n#A: Verifying configuration\n") +
                      (c.err.empty() ? "Configuration loaded\n" : "") + subst("Closing connection to #A\n"),
                  r.out);
    }
}

// Two reference nodes in one database: the upload goes through either to the
// master, and both see what was loaded.
TEST(CfgpushRefnode, LoadsIntoTheDatabaseThroughAnyNode)
{
    // nodejoin -k -i puts both reference nodes into one database. Both must name the same master,
    // and the upload goes through the other node so that the redirect is exercised.
    erl_node a("cra", node_kind::refnode), b("crb", node_kind::refnode);
    tool_result r = run_tool(tool_path("nodejoin"), {"-k", "-i", a.name(), b.name()});
    ASSERT_EQ(0, r.status) << r.err;
    std::string master = a.eval("oam:get_load_node().");
    ASSERT_EQ(master, b.eval("oam:get_load_node()."));
    erl_node &other = master == a.name() ? b : a;
    ASSERT_TRUE(master == a.name() || master == b.name()) << master;

    std::string reg = temp_path("reg.cfg"), div = temp_path("div.cfg"), empty = temp_path("empty.cfg");
    // 300000 bytes exceed SEND_CHUNK_SIZE (262144), so the registry crosses in two chunks: 262144
    // and 37856.
    write_file(reg, std::string(300000, 'r'));
    write_file(div, "dividazer settings");
    write_file(empty, "");
    r = run_tool(tool_path("cfgpush"), {"-v", "-r", reg, "-a", div, other.name()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Connecting to " + master + "\n")) << r.out;
    for (erl_node *n : {&a, &b}) {
        // Each node reads the stored file name and byte count back from its own table, which shows
        // the loaded configuration reached both.
        EXPECT_EQ("{\"" + reg + "\",300000}",
                  n->eval("[{_, K, F, C}] = mnesia:dirty_read(loaded_config, reg_config), "
                          "{F, byte_size(C)}."));
        EXPECT_EQ("<<\"dividazer settings\">>",
                  n->eval("[{_, _, _, C}] = mnesia:dirty_read(loaded_config, dividazer_config), C."));
    }

    // The reference node rejects an empty file with reply code -5. The earlier 300000-byte
    // registry stays stored, as the last check shows.
    r = run_tool(tool_path("cfgpush"), {"-r", empty, other.name()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(empty + " is empty\nUnable to load configuration (-5)\n", r.err);
    EXPECT_EQ("300000", a.eval("[{_, _, _, C}] = mnesia:dirty_read(loaded_config, reg_config), byte_size(C)."));
}

// A lone reference node that joined no database names no master, so the tool stops before any
// upload.
TEST(CfgpushRefnode, NoMasterWithoutDatabase)
{
    erl_node a("crn", node_kind::refnode);
    std::string reg = temp_path("reg.cfg");
    write_file(reg, "registry");
    tool_result r = run_tool(tool_path("cfgpush"), {"-r", reg, a.name()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Slave node " + a.name() + " can not get master node\n", r.err);
}

}  // namespace
