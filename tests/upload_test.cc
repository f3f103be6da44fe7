// SPDX-License-Identifier: Apache-2.0
// send_file from this process, as a C node, to a fixture node whose receiver
// records every chunk that reaches it and answers as each row scripts.
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "frame.h"

namespace {

// Descriptors open in this process: the upload must close its file whatever happens.
int open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    int n = 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

struct upload_run {
    int rc;
    std::string result;  // the Result term as printed, "" when none
    std::string log;     // calls (without the caller column) and receiver events
};

class Upload : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        node = std::make_unique<erl_node>("up");
        ASSERT_EQ(0, node_init(getpid(), cluster().cookie.c_str(), &ignored_reason));
    }
    static void TearDownTestSuite() { node.reset(); }
    void SetUp() override { node->reset(); }

    // Uploads path on a fresh connection, the receiver started by behaviour;
    // waits until the node's log reads expected (or a while has passed).
    static upload_run upload(erl_node &n, const std::string &path, const std::string &behaviour,
                             const std::string &expected)
    {
        n.reset();
        n.on("oam", "load_distribute_init", behaviour);
        int fds = open_fds();
        // The node may still be tearing down the last connection of this same name.
        int fd = node_connect(n.name().c_str(), &ignored_reason);
        for (int i = 0; fd < 0 && i < 100; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            fd = node_connect(n.name().c_str(), &ignored_reason);
        }
        EXPECT_GE(fd, 0);
        term_buf args;
        ei_x_encode_list_header(&args.x, 3);
        encode_self(&args.x, fd);
        ei_x_encode_string(&args.x, "f");
        ei_x_encode_string(&args.x, "t");
        ei_x_encode_empty_list(&args.x);
        term_buf result;
        upload_run r;
        r.rc = send_file(fd, "oam", "load_distribute_init", &args.x, path.c_str(), &result);
        if (result.x.index > 0) {
            char *s = nullptr;
            int index = 0;
            ei_s_print_term(&s, result.x.buff, &index);
            r.result = s;
            std::free(s);
        }
        node_close(fd);
        EXPECT_EQ(fds, open_fds()) << "file or connection left open";
        n.wait_no_callers();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while ((r.log = recorded(n.log(), log_part::all, "<self>")) != expected &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return r;
    }
    static std::unique_ptr<erl_node> node;
};
std::unique_ptr<erl_node> Upload::node;

const char CALL[] = "oam:load_distribute_init(<self>,\"f\",\"t\")\n";

// One row per path through the exchange; a five-byte file unless the row says empty.
TEST_F(Upload, ExchangeOutcomes)
{
    std::string five = temp_path("five");
    write_file(five, "hello");
    std::string empty = temp_path("empty");
    write_file(empty, "");
    const std::string start = "fun([S, _, _]) -> upload_fixture:start(S, ";
    struct {
        const char *what;
        bool empty_file;
        std::string behaviour;
        int rc;
        std::string result;
        std::string events;  // after the call line
    } cases[] = {
        {"acknowledged chunk, eof, normal exit", false, start + "[]) end.", 0, "\"ready\"",
         "{chunk,5}\neof\n"},
        {"empty file: eof first", true, start + "[]) end.", 0, "\"ready\"", "eof\n"},
        {"Reply with more elements; Result of any type", false,
         start + "[{reply, fun(R) -> {{res, 1}, R, extra} end}]) end.", 0, "{res, 1}", "{chunk,5}\neof\n"},
        {"any atom acknowledges, also a UTF-8 one", false,
         start + "[{answer, fun(eof, _) -> [{exit, normal}]; (_, _) -> [{send, list_to_atom([945])}] end}]) end.",
         0, "\"ready\"", "{chunk,5}\neof\n"},
        {"an atom after eof: eof is sent again", true,
         start + "[{answer, fun(eof, 1) -> [{send, again}]; (eof, _) -> [{exit, normal}] end}]) end.", 0,
         "\"ready\"", "eof\neof\n"},
        {"no link before the reply", false, start + "[no_link]) end.", -1, "", ""},
        {"{badrpc, Reason}: the call failed", false, "fun(_) -> erlang:error(boom) end.", -1, "", ""},
        {"Reply not a tuple", false, start + "[{reply, fun(_) -> \"ready\" end}]) end.", -1, "",
         "{down,noconnection}\n"},
        {"Reply without a second element", false, start + "[{reply, fun(R) -> {R} end}]) end.", -1, "",
         "{down,noconnection}\n"},
        {"Receiver not a pid", false, start + "[{reply, fun(_) -> {\"ready\", not_a_pid} end}]) end.", -1, "",
         "{down,noconnection}\n"},
        {"connection lost while awaiting the link", false,
         "fun(_) -> erlang:disconnect_node(fixture:caller()), receive after infinity -> ok end end.", -1, "", ""},
        {"connection lost while awaiting the reply", false,
         start + "[{reply, fun(_) -> erlang:disconnect_node(fixture:caller()), "
                 "receive after infinity -> ok end end}]) end.",
         -1, "", "{down,noconnection}\n"},
        {"connection lost while awaiting an acknowledgement", false,
         start + "[{answer, fun(_, _) -> [disconnect] end}]) end.", -1, "", "{chunk,5}\n{down,noconnection}\n"},
        {"normal exit before eof", false, start + "[{answer, fun(_, _) -> [{exit, normal}] end}]) end.", -1,
         "", "{chunk,5}\n"},
        {"exit after eof with another reason", false,
         start + "[{answer, fun(eof, _) -> [{exit, shutdown}]; (_, _) -> [{send, ok}] end}]) end.", -1, "",
         "{chunk,5}\neof\n"},
        {"a tuple as acknowledgement; nothing more is sent", false,
         start + "[{answer, fun(_, _) -> [{send, {ack}}] end}]) end.", -1, "",
         "{chunk,5}\n{down,noconnection}\n"},
        {"a text after eof", false,
         start + "[{answer, fun(eof, _) -> [{send, \"done\"}]; (_, _) -> [{send, ok}] end}]) end.", -1, "",
         "{chunk,5}\neof\n{down,noconnection}\n"},
        {"a link instead of an acknowledgement", false,
         start + "[{answer, fun(_, _) -> [link_other, {send, ok}] end}]) end.", -1, "",
         "{chunk,5}\n{down,noconnection}\n"},
        {"exit(Self, kill) is an exit, not an acknowledgement", false,
         start + "[{answer, fun(eof, _) -> [{exit, normal}]; (_, _) -> [{signal, kill}] end}]) end.", -1, "",
         "{chunk,5}\n{down,noconnection}\n"},
        {"exit(Self, normal) after eof completes", false,
         start + "[{answer, fun(eof, _) -> [{signal, normal}]; (_, _) -> [{send, ok}] end}]) end.", 0,
         "\"ready\"", "{chunk,5}\neof\n{down,noconnection}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected = CALL + c.events;
        upload_run r = upload(*node, c.empty_file ? empty : five, c.behaviour, expected);
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.result, r.result);
        EXPECT_EQ(expected, r.log);
    }
}

TEST_F(Upload, MissingOrUnreadableFileMakesNoCall)
{
    std::string unreadable = temp_path("unreadable");
    write_file(unreadable, "secret");
    chmod(unreadable.c_str(), 0);
    for (const std::string &path : {temp_path("absent"), unreadable}) {
        if (path == unreadable && access(path.c_str(), R_OK) == 0)
            continue;  // root reads it anyway
        upload_run r = upload(*node, path, "fun([S, _, _]) -> upload_fixture:start(S, []) end.", "");
        EXPECT_EQ(-1, r.rc);
        EXPECT_EQ("", r.log);
    }
}

TEST_F(Upload, ReadErrorAfterTheCallFails)
{
    // Opens, but its first read fails (EIO: nothing is mapped at address 0).
    std::string unreadable = "/proc/self/mem";
    std::string expected = std::string(CALL) + "{down,noconnection}\n";
    upload_run r = upload(*node, unreadable, "fun([S, _, _]) -> upload_fixture:start(S, []) end.", expected);
    EXPECT_EQ(-1, r.rc);
    EXPECT_EQ(expected, r.log);
}

TEST_F(Upload, ChunkBoundariesAndBytesReassembled)
{
    struct {
        size_t size;
        std::string chunks;
    } cases[] = {
        {0, ""},
        {1, "{chunk,1}\n"},
        {262144, "{chunk,262144}\n"},
        {262145, "{chunk,262144}\n{chunk,1}\n"},
        {3 * 262144 + 7, "{chunk,262144}\n{chunk,262144}\n{chunk,262144}\n{chunk,7}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string in = temp_path("in"), out = temp_path("out");
        std::string data = pattern(c.size);
        write_file(in, data);
        std::string expected = CALL + c.chunks + "eof\n";
        upload_run r = upload(
            *node, in, "fun([S, _, _]) -> upload_fixture:start(S, [{out, \"" + out + "\"}]) end.", expected);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(expected, r.log);
        EXPECT_TRUE(read_file(out) == data) << "bytes differ";
    }
}

// Files whose path starts with prefix.
size_t files(const std::string &prefix)
{
    glob_t g{};
    size_t n = glob((prefix + "*").c_str(), 0, nullptr, &g) == 0 ? g.gl_pathc : 0;
    globfree(&g);
    return n;
}

// The reference node keeps an upload's file for the tool that made it, and no
// longer than the tool is there: killed (its connection closed) or frozen (it
// answers nothing until the node gives up on it, here after about 2 s), after
// eof or in the middle of the upload, the tool leaves no file behind.
TEST_F(Upload, ReferenceNodeRemovesTheFilesOfToolsThatWentAway)
{
    erl_node ref("upref", node_kind::refnode, {"-kernel", "net_ticktime", "2"});
    std::string five = temp_path("five"), tmp = temp_path("registry_file");
    write_file(five, "hello");
    const std::string unreadable = "/proc/self/mem";  // opens; the first read fails
    const char *tmpdir = std::getenv("TMPDIR");
    // A table upload's file is $TMPDIR/mapadm_<the node's OS pid>_N_<8 hex digits>.
    const std::string table_file =
        std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/mapadm_" + std::to_string(ref.pid()) + "_";
    struct {
        const char *module, *function;
        std::string path;
        int rc;
    } cases[] = {
        {"oam", "load_distribute_init", five, 0},
        {"oam", "load_distribute_init", unreadable, -1},
        {"mapadm", "receive_file_init", five, 0},
        {"mapadm", "receive_file_init", unreadable, -1},
    };
    for (bool frozen : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(frozen ? "frozen " : "killed ") + c.module + " " + c.path);
            bool table = std::string(c.module) == "mapadm";
            int fd = node_connect(ref.name().c_str(), &ignored_reason);
            ASSERT_GE(fd, 0);
            term_buf args, result;
            ei_x_encode_list_header(&args.x, 3);
            encode_self(&args.x, fd);
            if (table) {
                ei_x_encode_atom(&args.x, "tab");
                ei_x_encode_atom(&args.x, "update");
            } else {
                ei_x_encode_string(&args.x, "reg.cfg");
                ei_x_encode_string(&args.x, tmp.c_str());
            }
            ei_x_encode_empty_list(&args.x);
            EXPECT_EQ(c.rc, send_file(fd, c.module, c.function, &args.x, c.path.c_str(), &result));
            const std::string &file = table ? table_file : tmp;
            EXPECT_EQ(1u, files(file));
            if (!frozen)
                node_close(fd);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (files(file) != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(0u, files(file));
            if (frozen)
                node_close(fd);
        }
    }
}

// cfgpush's upload of file, for the reference node to keep as tmp: send_file's result.
int upload_config(int fd, const std::string &file, const std::string &tmp)
{
    term_buf args, result;
    ei_x_encode_list_header(&args.x, 3);
    encode_self(&args.x, fd);
    ei_x_encode_string(&args.x, "reg.cfg");
    ei_x_encode_string(&args.x, tmp.c_str());
    ei_x_encode_empty_list(&args.x);
    return send_file(fd, "oam", "load_distribute_init", &args.x, file.c_str(), &result);
}

// An upload's file on the reference node is made anew: when a file of that name
// exists (another run's, whatever made it), the upload fails and the file stays
// as it was; loading under that name neither reads nor removes it.
TEST_F(Upload, ReferenceNodeNeverWritesIntoAnExistingFile)
{
    erl_node ref("upex", node_kind::refnode);
    std::string mine = temp_path("mine"), theirs = temp_path("registry_file7.web1.3f9a0c21d4e8b755");
    write_file(mine, "mine");
    write_file(theirs, "theirs");
    int fd = node_connect(ref.name().c_str(), &ignored_reason);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, upload_config(fd, mine, theirs));
    node_close(fd);
    EXPECT_EQ("theirs", read_file(theirs));
    EXPECT_EQ("\"reg.cfg was not received\"",
              ref.eval("oam:load([{reg_config, \"reg.cfg\", \"" + theirs + "\"}])."));
    EXPECT_EQ("theirs", read_file(theirs));
}

// A complete upload is kept for its tool; the server that watches it killed and
// restarted meanwhile, the file still goes when the tool does.
TEST_F(Upload, ReferenceNodeWatchesUploadsAcrossARestart)
{
    erl_node ref("uprst", node_kind::refnode);
    std::string five = temp_path("five"), tmp = temp_path("registry_file");
    write_file(five, "hello");
    int fd = node_connect(ref.name().c_str(), &ignored_reason);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, upload_config(fd, five, tmp));
    EXPECT_EQ("hello", read_file(tmp));
    ASSERT_EQ('<', kill_registered(ref, "refnode_upload")[0]);
    EXPECT_EQ(1u, files(tmp));
    node_close(fd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (files(tmp) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0u, files(tmp));
}

TEST_F(Upload, TicksWhileWaitingArePassedOver)
{
    // Ticks every half second; each wait of the exchange lasts over a second. The
    // harness's own idle connection to this node times out meanwhile, so the
    // outcome is read from the file the receiver wrote, not from its log.
    erl_node ticking("uptick", node_kind::fixture, {"-kernel", "net_ticktime", "2"});
    std::string in = temp_path("in"), out = temp_path("out");
    write_file(in, "tick");
    ticking.on("oam", "load_distribute_init",
               "fun([S, _, _]) -> timer:sleep(1200), upload_fixture:start(S, [{out, \"" + out + "\"},"
               "{reply, fun(R) -> timer:sleep(1200), {\"ready\", R} end},"
               "{answer, fun(eof, _) -> [{sleep, 1200}, {exit, normal}];"
               "(_, _) -> [{sleep, 1200}, {send, ok}] end}]) end.");
    int fd = node_connect(ticking.name().c_str(), &ignored_reason);
    ASSERT_GE(fd, 0);
    term_buf args, result;
    ei_x_encode_list_header(&args.x, 3);
    encode_self(&args.x, fd);
    ei_x_encode_string(&args.x, "f");
    ei_x_encode_string(&args.x, "t");
    ei_x_encode_empty_list(&args.x);
    EXPECT_EQ(0, send_file(fd, "oam", "load_distribute_init", &args.x, in.c_str(), &result));
    EXPECT_EQ("tick", read_file(out));
    node_close(fd);
}

}  // namespace
