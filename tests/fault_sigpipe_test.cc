// SPDX-License-Identifier: Apache-2.0
// Writes to a node that has gone fail with an error the tools report; they do
// not kill the tool with SIGPIPE. Standard output keeps the default action.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "frame.h"

namespace {

// The node drops the connection; then two sends from this process: the first
// is answered by a reset, the second fails with EPIPE, an error and no signal.
TEST(SocketWrites, ToADroppedConnectionFailWithoutSignal)
{
    erl_node n("sp");
    ASSERT_EQ(0, node_init(getpid(), cluster().cookie.c_str(), &ignored_reason));
    int fd = node_connect(n.name().c_str(), &ignored_reason);
    ASSERT_GE(fd, 0);
    n.on("oam", "hang_up", "fun(_) -> erlang:disconnect_node(fixture:caller()), ok end.");
    term_buf args;
    ei_x_encode_empty_list(&args.x);
    ASSERT_EQ(0, rpc_send(fd, "oam", "hang_up", &args.x));
    n.wait_no_callers();
    erlang_pid self;
    node_self(fd, &self);
    term_buf msg;
    ei_x_encode_version(&msg.x);
    ei_x_encode_atom(&msg.x, "hello");
    node_send(fd, &self, &msg.x);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(node_send(fd, &self, &msg.x), 0);
    EXPECT_LT(rpc_send(fd, "oam", "hang_up", &args.x), 0);
    node_close(fd);
}

// A sender that floods chunks without waiting for "cont", then dies while
// recview is held up by a slow reader of its output: once the reader goes on,
// recview acknowledges chunks it still holds to a node that is gone. It ends
// with its stated failure, not with SIGPIPE (status 141).
TEST(SocketWrites, RecviewAcknowledgingToAKilledNode)
{
    erl_node n("spr");
    n.on("oam", "mk_log_search", "fun(_) -> {ok, spec} end.");
    n.on("oam", "get_log",
         "fun([S | _]) -> spawn(fun() -> receive cont -> ok end,"
         " [S ! binary:copy(<<$x>>, 4096) || _ <- lists:seq(1, 24)],"
         " timer:sleep(200), fault_fixture:fault(kill) end) end.");
    std::string out = temp_path("out");
    tool_result r = run_tool("bash",
                             {"-c", "\"$0\" \"$@\" | (sleep 1; cat >" + out + "); exit ${PIPESTATUS[0]}",
                              tool_path("recview"), "-t", "traffic", n.name()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Could not send ack to the node\nCould not retreive log: traffic\n", r.err);
    std::string got = read_file(out);
    EXPECT_TRUE(!got.empty() && got.size() % 4096 == 0 && got.find_first_not_of('x') == std::string::npos)
        << got.size() << " bytes";
}

// Standard output keeps the default action: a follow stream into a reader that
// has gone ends the tool, as it ends any filter, instead of following forever.
TEST(SocketWrites, FollowingIntoAClosedPipeEnds)
{
    erl_node n("spf");
    n.on("oam", "mk_log_search", "fun(_) -> {ok, spec} end.");
    n.on("oam", "get_log",
         "fun([S | _]) -> Loop = fun(L) -> receive cont -> S ! binary:copy(<<$x>>, 1000), L(L) end end,"
         " spawn(fun() -> Loop(Loop) end) end.");
    std::string out = temp_path("out");
    tool_result r = run_tool("bash", {"-c", "\"$0\" \"$@\" | head -c 5 >" + out + "; exit ${PIPESTATUS[0]}",
                                      tool_path("recview"), "-f", "-t", "traffic", n.name()},
                             {}, "", 20);
    EXPECT_EQ(128 + SIGPIPE, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("xxxxx", read_file(out));
}

}  // namespace

