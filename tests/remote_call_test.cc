// SPDX-License-Identifier: Apache-2.0
// Remote calls from this process, as a C node, to a fixture node.
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "harness.h"
#include "frame.h"

namespace {

// Test fixture that keeps one fixture node for the whole suite. `node_init` runs once per process
// with the cluster cookie, before any test connects. Each test then opens and closes its own
// connections to that node.
class RemoteCall : public testing::Test {
protected:
    // The node is built before `node_init` is called. An `ASSERT` that fails in this static setup
    // stops the suite's setup, so no test runs against an unregistered C node.
    static void SetUpTestSuite()
    {
        node = std::make_unique<erl_node>("rc");
        ASSERT_EQ(0, node_init(getpid(), cluster().cookie.c_str(), &ignored_reason));
    }
    static void TearDownTestSuite() { node.reset(); }
    // Runs before every test. Behaviours set with `on()` and the node's log are set and read per
    // test, so each test starts from a reset node.
    void SetUp() override { node->reset(); }

    static std::unique_ptr<erl_node> node;
};
// A non-inline static data member needs this definition outside the class.
std::unique_ptr<erl_node> RemoteCall::node;

TEST_F(RemoteCall, IdentityIsShortHostNameAndPid)
{
    // The identity is "c" followed by the process id, then "@" and the cluster host. For example,
    // pid 4242 on host h gives "c4242@h".
    EXPECT_EQ("c" + std::to_string(getpid()) + "@" + cluster().host, node_this_name());
}

// A fresh name becomes the identity only with a connection made under it: a
// node that holds our name and refuses every other leaves the identity as it was.
TEST_F(RemoteCall, FreshNameKeptOnlyWhenItConnects)
{
    const std::string own = node_this_name();
    erl_node holder("fresh");
    link_failure why;
    // `holder` is a separate node, not the suite's shared one. This first connection stays open
    // until the end of the test.
    int fd = node_connect(holder.name().c_str(), &why);  // our name is in use there from now on
    ASSERT_GE(fd, 0) << why.cause;
    // From here `holder` accepts only our current name. A second connection under any other name
    // is refused.
    ASSERT_EQ("ok", holder.eval("net_kernel:allow(['" + own + "'])."));
    // `EXPECT_GT(0, x)` passes only when x is negative, meaning the second connection failed.
    EXPECT_GT(0, node_connect(holder.name().c_str(), &why));
    EXPECT_EQ(own, node_this_name()) << why.cause;
    // Closed only after the checks, so our name is still held at `holder` during the refused
    // attempt.
    node_close(fd);
}

// A name with no host part gives -1. A name on our host under which no node runs gives -3.
// `SCOPED_TRACE` tags any failure with the name tried.
TEST_F(RemoteCall, ConnectCodes)
{
    struct {
        std::string name;
        int code;
    } cases[] = {
        {"nohostpart", -1},
        {"absent@" + cluster().host, -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.code, node_connect(c.name.c_str(), &ignored_reason));
    }
}

// Each row gives the fixture's reply and the code and stderr text `call_expect` must give for it.
// Replies equal to the text "ok" pass silently, whether atom, string or iolist. Other text is a
// mismatch, printed with a newline. Terms that are not text, such as tuples, numbers or binaries,
// are printed as a bad type. Lists with a character above 255, a zero byte or an atom are not text
// and print nothing. A dropped connection or a 40000-byte reply is a receive error that prints
// nothing.
TEST_F(RemoteCall, CallExpectJudgesReplies)
{
    struct {
        const char *behaviour;
        int code;
        const char *err;
    } cases[] = {
        {"fun(_) -> ok end.", REPLY_OK, ""},
        {"fun(_) -> \"ok\" end.", REPLY_OK, ""},
        {"fun(_) -> [<<\"o\">>, [$k]] end.", REPLY_OK, ""},
        {"fun(_) -> [] end.", REPLY_MISMATCH, "\n"},
        {"fun(_) -> error end.", REPLY_MISMATCH, "error\n"},
        {"fun(_) -> 'OK' end.", REPLY_MISMATCH, "OK\n"},
        {"fun(_) -> \"not loaded\" end.", REPLY_MISMATCH, "not loaded\n"},
        {"fun(_) -> {badrpc, nodedown} end.", REPLY_BAD_TYPE, "{badrpc, nodedown}\n"},
        {"fun(_) -> 42 end.", REPLY_BAD_TYPE, "42\n"},
        {"fun(_) -> <<\"ok\">> end.", REPLY_BAD_TYPE, "#Bin<111,107>\n"},
        {"fun(_) -> [1000] end.", REPLY_NOT_TEXT, ""},
        {"fun(_) -> [$o, 0, $k] end.", REPLY_NOT_TEXT, ""},
        {"fun(_) -> [ok] end.", REPLY_NOT_TEXT, ""},
        {"fun(_) -> erlang:disconnect_node(fixture:caller()), receive after infinity -> ok end end.",
         REPLY_RECV_ERROR, ""},
        {"fun(_) -> binary_to_list(binary:copy(<<$x>>, 40000)) end.", REPLY_RECV_ERROR, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        // The behaviour is set before connecting, so this case's call reaches it.
        node->on("oam", "probe", c.behaviour);
        // A fresh connection per case, because the `disconnect_node` case ends the connection it
        // was called on.
        int fd = node_connect(node->name().c_str(), &ignored_reason);
        ASSERT_GE(fd, 0);
        term_buf args;
        // Builds the argument list `[arg, "text"]` without a version byte. The log check at the
        // end shows each list element arriving as one call argument.
        ei_x_format_wo_ver(&args.x, "[~a, ~s]", "arg", "text");
        // Capture covers only the call, so `err` holds just what `call_expect` printed.
        testing::internal::CaptureStderr();
        int code = call_expect(fd, "oam", "probe", &args.x, "ok");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.err, err);
        node_close(fd);
        // Waits until the node serves no call, so a call from this case, such as the one parked in
        // `receive`, is not still running when the next case sets its behaviour.
        node->wait_no_callers();
    }
    // Every call carried the arguments as built.
    EXPECT_NE(std::string::npos, node->log().find("oam:probe(arg,\"text\")"));
}

// The sixth argument is written before each printed reply, for both mismatch and bad type. One
// connection serves both calls, with the behaviour changed between them.
TEST_F(RemoteCall, PrefixedVariantPrefixesPrintedReplies)
{
    int fd = node_connect(node->name().c_str(), &ignored_reason);
    ASSERT_GE(fd, 0);
    term_buf args;
    // An empty argument list: the remote function is called with no arguments.
    ei_x_encode_empty_list(&args.x);
    node->on("mapadm", "check_recv", "fun(_) -> \"busy\" end.");
    testing::internal::CaptureStderr();
    EXPECT_EQ(REPLY_MISMATCH, call_expect(fd, "mapadm", "check_recv", &args.x, "ok", "mapadm: "));
    EXPECT_EQ("mapadm: busy\n", testing::internal::GetCapturedStderr());
    node->on("mapadm", "check_recv", "fun(_) -> {error, 1} end.");
    testing::internal::CaptureStderr();
    EXPECT_EQ(REPLY_BAD_TYPE, call_expect(fd, "mapadm", "check_recv", &args.x, "ok", "mapadm: "));
    EXPECT_EQ("mapadm: {error, 1}\n", testing::internal::GetCapturedStderr());
    node_close(fd);
}

// With `net_ticktime` 4 the node ticks while the 5000 ms sleep holds the reply back. `call_expect`
// must pass over those ticks and still return `REPLY_OK`.
TEST_F(RemoteCall, TicksDoNotEndTheWait)
{
    // The node ticks every second on its connections; the reply comes after several ticks.
    erl_node ticking("tick", node_kind::fixture, {"-kernel", "net_ticktime", "4"});
    ticking.on("oam", "slow", "fun(_) -> timer:sleep(5000), ok end.");
    int fd = node_connect(ticking.name().c_str(), &ignored_reason);
    ASSERT_GE(fd, 0);
    term_buf args;
    ei_x_encode_empty_list(&args.x);
    EXPECT_EQ(REPLY_OK, call_expect(fd, "oam", "slow", &args.x, "ok"));
    node_close(fd);
}

TEST_F(RemoteCall, FirstMessageIsTakenAsTheReply)
{
    // The behaviour sends `{x, not_ok}` to the pid it is given before returning `ok`.
    node->on("oam", "probe", "fun([Self]) -> Self ! {x, not_ok}, ok end.");
    int fd = node_connect(node->name().c_str(), &ignored_reason);
    ASSERT_GE(fd, 0);
    term_buf args;
    ei_x_encode_list_header(&args.x, 1);
    // Puts this C node's pid on connection `fd` into the one-element argument list. The log at the
    // end shows it as `<name>`.
    encode_self(&args.x, fd);
    // Closes the list with an empty tail.
    ei_x_encode_empty_list(&args.x);
    testing::internal::CaptureStderr();
    // The message sent to our pid arrives before the `ok` reply and is judged instead, printed as
    // `not_ok`.
    EXPECT_EQ(REPLY_MISMATCH, call_expect(fd, "oam", "probe", &args.x, "ok"));
    EXPECT_EQ("not_ok\n", testing::internal::GetCapturedStderr());
    node_close(fd);
    EXPECT_NE(std::string::npos, node->log().find("oam:probe(<" + std::string(node_this_name()) + ">)"));
}

// An oversized reply fails `rpc` with -1. The next `rpc` on the same `fd` must still get its own
// reply, `{ok, "spec"}`, and not bytes left over from the first.
TEST_F(RemoteCall, RpcReplyAndOversizeKeepsConnectionInStep)
{
    int fd = node_connect(node->name().c_str(), &ignored_reason);
    ASSERT_GE(fd, 0);
    term_buf args;
    ei_x_encode_empty_list(&args.x);
    term_buf reply;
    node->on("oam", "big", "fun(_) -> binary:copy(<<$x>>, 40000) end.");
    EXPECT_EQ(-1, rpc(fd, "oam", "big", &args.x, &reply));
    node->on("oam", "small", "fun(_) -> {ok, \"spec\"} end.");
    ASSERT_EQ(0, rpc(fd, "oam", "small", &args.x, &reply));
    int index = 0;
    char *s = nullptr;
    // `ei_s_print_term` allocates the text it returns in `s`, which is why `free` follows.
    ei_s_print_term(&s, reply.x.buff, &index);
    EXPECT_STREQ("{ok, \"spec\"}", s);
    free(s);
    node_close(fd);
}

}  // namespace
