// SPDX-License-Identifier: Apache-2.0
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "harness.h"
#include "frame.h"

namespace {

// One row of the read_cookie table: content is written to HOME/.erlang.cookie unless no_file is
// set, and expect is what read_cookie should return.
struct cookie_case {
    const char *name;
    std::string content;  // file content; "" with no_file: no file at all
    bool no_file;
    const char *expect;   // nullptr: read_cookie gives none
};

// Each row gets a HOME directory from temp_path, and HOME is set in this process's environment
// before the in-process read_cookie call. The rows show that only one final newline is stripped:
// "secret\n\n" gives "secret\n", and "secret\r\n" keeps its "\r".
TEST(ReadCookie, Cases)
{
    std::string long2000(2000, 'k');
    const cookie_case cases[] = {
        {"plain", "secret", false, "secret"},
        {"trailing newline", "secret\n", false, "secret"},
        {"two newlines", "secret\n\n", false, "secret\n"},
        {"carriage return", "secret\r\n", false, "secret\r"},
        {"empty", "", false, ""},
        {"lone newline", "\n", false, ""},
        {"2000 bytes", long2000, false, nullptr},  // checked below: first 1024
        {"missing", "", true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string home = temp_path("home");
        mkdir(home.c_str(), 0700);
        if (!c.no_file)
            write_file(home + "/.erlang.cookie", c.content);
        setenv("HOME", home.c_str(), 1);
        const char *got = read_cookie();
        // The 2000-byte row is picked out by its content size because its expect is nullptr, the
        // same as the missing row, yet it must give a cookie.
        if (c.content.size() == 2000) {
            ASSERT_NE(nullptr, got);
            EXPECT_EQ(std::string(1024, 'k'), got);
        } else if (c.expect == nullptr) {
            EXPECT_EQ(nullptr, got);
        } else {
            ASSERT_NE(nullptr, got);
            EXPECT_EQ(std::string(c.expect), got);
        }
    }
}

// With HOME unset there is no path to build, so the result is nullptr. The second half puts HOME
// exactly at the length limit given in the comment below.
TEST(ReadCookie, HomeUnsetOrTooLong)
{
    unsetenv("HOME");
    EXPECT_EQ(nullptr, read_cookie());
    // 1008 characters still fit the path buffer, 1009 do not.
    std::string base = temp_path("h");
    std::string home = base;
    mkdir(base.c_str(), 0700);
    // Appends components of at most 200 'd's and makes each directory, so the whole chain exists.
    // The min makes the last part land on 1008 exactly: from a 20-character base, four parts of
    // 201 reach 824, then 1008-824-1=183 reaches 1008.
    while (home.size() < 1008) {
        std::string part(std::min<size_t>(200, 1008 - home.size() - 1), 'd');
        home += "/" + part;
        mkdir(home.c_str(), 0700);
    }
    // With "/.erlang.cookie" (15 characters) added, the file path is 1023 characters.
    ASSERT_EQ(1008u, home.size());
    write_file(home + "/.erlang.cookie", "deep\n");
    setenv("HOME", home.c_str(), 1);
    // Called twice: the first call checks that the deep path is read at all, the second checks
    // that the final newline is stripped.
    ASSERT_NE(nullptr, read_cookie());
    EXPECT_STREQ("deep", read_cookie());
    // The trailing slash names the same directory, so the nullptr at 1009 characters comes from
    // the length alone and not from a missing file.
    std::string longer = home + "/";
    setenv("HOME", longer.c_str(), 1);  // 1009 characters
    EXPECT_EQ(nullptr, read_cookie());
}

TEST(ReadCookie, UnreadableFileOrDirectory)
{
    std::string home = temp_path("home");
    mkdir(home.c_str(), 0700);
    // The name exists but cannot be read as a file, so read_cookie must give nullptr rather than
    // an empty cookie.
    mkdir((home + "/.erlang.cookie").c_str(), 0700);  // a directory: the read fails
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(nullptr, read_cookie());
}

}  // namespace

namespace {

// What an Erlang node makes of a cookie file: its cookie, or "" when it refuses
// the file (and does not start). HOME is dir, where the file is .erlang.cookie.
std::string erlang_cookie(const std::string &dir, int n)
{
    // The node name joins this process's pid and n, so successive erl runs do not clash.
    // ERL_CRASH_DUMP_SECONDS=0 lets a node that refuses the file stop without writing a crash
    // dump.
    tool_result r = run_tool("erl",
                             {"-noshell", "-sname", "ck" + std::to_string(getpid()) + "_" + std::to_string(n),
                              "-eval", "io:put_chars(atom_to_list(erlang:get_cookie())), halt()."},
                             {"HOME=" + dir, "ERL_CRASH_DUMP_SECONDS=0"});
    // A non-zero exit means the node refused the file, which is reported as "".
    return r.status == 0 ? r.out : "";
}

// recview -l against a fixture node that lists one log: the cookie is all that varies.
class CookieFile : public testing::Test {
protected:
    // One fixture node is shared by every test in the suite. SetUp waits for calls from the
    // previous test to end before resetting it, then installs the list_logs answer that list
    // expects on success.
    static void SetUpTestSuite() { node = std::make_unique<erl_node>("ck"); }
    static void TearDownTestSuite() { node.reset(); }
    void SetUp() override
    {
        node->wait_no_callers();
        node->reset();
        node->on("oam", "list_logs", "fun(_) -> \"traffic\\n\" end.");
    }
    // Runs recview -l against the shared node with only the given environment; -v goes before -l.
    static tool_result list(const std::vector<std::string> &env, bool verbose = false)
    {
        std::vector<std::string> args{"-l", node->name()};
        if (verbose)
            args.insert(args.begin(), "-v");
        return run_tool(tool_path("recview"), args, env);
    }
    // A directory holding .erlang.cookie with content and mode; the file's path in *file.
    static std::string cookie_dir(const std::string &content, mode_t mode, std::string *file)
    {
        std::string dir = temp_path("ck");
        mkdir(dir.c_str(), 0700);
        *file = dir + "/.erlang.cookie";
        write_file(*file, content);
        // chmod comes after write_file, so the file ends with exactly mode, whatever write_file
        // created it with.
        chmod(file->c_str(), mode);
        return dir;
    }
    static std::unique_ptr<erl_node> node;
};
std::unique_ptr<erl_node> CookieFile::node;

TEST_F(CookieFile, VariableNamesTheFile)
{
    std::string good;
    cookie_dir(cluster().cookie + "\n", 0400, &good);
    std::string empty_home = temp_path("emptyhome");
    mkdir(empty_home.c_str(), 0700);
    std::string missing = temp_path("missing") + "/cookie", dir = temp_path("adir"), fifo = temp_path("fifo");
    mkdir(dir.c_str(), 0700);
    // The FIFO, like the missing file and the directory, must be rejected with status 2 rather
    // than read.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string wide;
    // Mode 0440 gives the group read access: the tool warns but still uses the file, so status is
    // 0.
    cookie_dir(cluster().cookie, 0440, &wide);
    const std::string warning = "Warning: cookie file " + wide +
                                " is accessible by group or others: Erlang nodes refuse such a file (chmod 400 it)\n";
    struct {
        const char *name;
        std::vector<std::string> env;
        int status;
        std::string err;
    } cases[] = {
        {"named file, no cookie in HOME", {"NODETOOLS_COOKIE_FILE=" + good, "HOME=" + empty_home}, 0, ""},
        {"named file, HOME unset", {"NODETOOLS_COOKIE_FILE=" + good, "HOME"}, 0, ""},
        {"missing", {"NODETOOLS_COOKIE_FILE=" + missing}, 2, missing + " not found or with wrong permissions\n"},
        {"directory", {"NODETOOLS_COOKIE_FILE=" + dir}, 2, dir + " not found or with wrong permissions\n"},
        {"fifo", {"NODETOOLS_COOKIE_FILE=" + fifo}, 2, fifo + " not found or with wrong permissions\n"},
        {"empty: HOME's as before", {"NODETOOLS_COOKIE_FILE="}, 0, ""},
        {"empty, HOME without one",
         {"NODETOOLS_COOKIE_FILE=", "HOME=" + empty_home},
         2,
         "$HOME/.erlang.cookie not found or with wrong permissions\n"},
        {"open to the group: warned, used", {"NODETOOLS_COOKIE_FILE=" + wide}, 0, warning},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tool_result r = list(c.env);
        EXPECT_EQ(c.status, r.status);
        // The log listing appears on standard output only when the tool succeeded.
        EXPECT_EQ(c.status == 0 ? "traffic\n" : "", r.out);
        EXPECT_EQ(c.err, r.err);
    }
}

// The permission warning agrees with Erlang, which refuses the same file.
TEST_F(CookieFile, PermissionWarningAgreesWithErlang)
{
    // Owner-only modes are mixed with ones open to group or others. The expected warning is not
    // fixed per mode: it follows from whether a real erl refused the same file.
    const mode_t modes[] = {0400, 0600, 0700, 0440, 0404, 0620};
    int n = 0;
    for (mode_t mode : modes) {
        SCOPED_TRACE(mode);
        std::string file;
        std::string dir = cookie_dir(cluster().cookie, mode, &file);
        // n++ gives each erl run its own node name.
        bool refused = erlang_cookie(dir, n++).empty();
        // The file named by the variable and the same file found through HOME must give the same
        // warning.
        for (const std::string &env : {"NODETOOLS_COOKIE_FILE=" + file, "HOME=" + dir}) {
            tool_result r = list({env});
            EXPECT_EQ(0, r.status);
            EXPECT_EQ(refused ? "Warning: cookie file " + file +
                                    " is accessible by group or others: Erlang nodes refuse such a file "
                                    "(chmod 400 it)\n"
                              : "",
                      r.err);
        }
    }
}

// Where an Erlang node reads the end of the file otherwise than the tools, -v
// says so; the tools' own reading stays as it was.
TEST_F(CookieFile, TrailingCharactersAgreeWithErlang)
{
    struct {
        std::string content;
        const char *tool_cookie;  // what the tools use
        const char *ends_in;      // the warning's words, or nullptr for none
    } cases[] = {
        {"secret\r\n", "secret\r", "a carriage return (\\r)"},
        {"secret\r", "secret\r", "a carriage return (\\r)"},
        {"secret\n \n", "secret\n ", "a blank"},
        {"secret\n\n", "secret\n", "a newline"},
        {"secret \n", "secret ", nullptr},  // Erlang keeps a blank before the line end
        {"secret\n", "secret", nullptr},
        {"secret", "secret", nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        std::string file;
        std::string dir = cookie_dir(c.content, 0400, &file);
        // Starting at 100 keeps these node names apart from those made in
        // PermissionWarningAgreesWithErlang.
        std::string erlang = erlang_cookie(dir, 100 + n++);
        ASSERT_NE("", erlang);
        // The variable is set in this process because read_cookie runs here. It is unset right
        // after, so later tests and runs do not inherit it.
        setenv("NODETOOLS_COOKIE_FILE", file.c_str(), 1);
        cookie_file info;
        const char *got = read_cookie(&info);
        unsetenv("NODETOOLS_COOKIE_FILE");
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(std::string(c.tool_cookie), got);
        // A warning is expected exactly where the real node's cookie differs from the tools':
        // "secret \n" gives "secret " in both, so no warning.
        EXPECT_EQ(c.ends_in != nullptr, erlang != got);  // the oracle: warn exactly where Erlang differs
        EXPECT_EQ(c.ends_in != nullptr, info.read_otherwise);
        for (bool verbose : {false, true}) {
            tool_result r = list({"NODETOOLS_COOKIE_FILE=" + file}, verbose);
            std::string warning = c.ends_in == nullptr || !verbose
                                      ? ""
                                      : "Warning: the cookie in " + file + " ends in " + c.ends_in +
                                            ": Erlang nodes reading this file drop the \\r, \\n and blanks that "
                                            "end it, the tools keep all but one final newline, so the handshake "
                                            "with such a node will fail\n";
            // Only the start of stderr is compared, since the failed handshake may add more text
            // after the warning.
            EXPECT_EQ(warning, r.err.substr(0, warning.size()));
            // Without -v, or where Erlang agrees, no warning of any kind may appear.
            if (warning.empty()) {
                EXPECT_EQ(std::string::npos, r.err.find("Warning")) << r.err;
            }
            // "secret" is not the cluster's cookie, so every run ends refused with status 1.
            EXPECT_EQ(1, r.status);  // not the cluster's cookie: refused
        }
    }
}

}  // namespace
