// SPDX-License-Identifier: Apache-2.0
// call_expect gives up 180000 ms after the call, however often the node ticks
// meanwhile (slow: runs in its own executable).
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "harness.h"
#include "frame.h"

TEST(CallExpectTimeout, DeadlineOf180SecondsHoldsWhileTheNodeTicks)
{
    // A tick every 2 s: the wait must not start afresh with each.
    erl_node node("ticking", node_kind::fixture, {"-kernel", "net_ticktime", "8"});
    node.on("oam", "hang", "fun(_) -> receive after infinity -> ok end end.");
    // cfgpush's load waits alongside: the same bound, and -v says what ran out.
    node.on("oam", "get_load_node", "fun(_) -> node() end.");
    node.on("oam", "load_distribute_init", "fun([S, _, _]) -> upload_fixture:start(S, []) end.");
    node.on("oam", "load", "fun(_) -> receive after infinity -> ok end end.");
    std::string file = temp_path("reg.cfg");
    write_file(file, "registry");
    tool_run cfgpush = start_tool(tool_path("cfgpush"), {"-v", "-r", file, node.name()});
    ASSERT_EQ(0, node_init(getpid(), cluster().cookie.c_str(), &ignored_reason));
    int fd = node_connect(node.name().c_str(), &ignored_reason);
    ASSERT_GE(fd, 0);
    term_buf args;
    ei_x_encode_empty_list(&args.x);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(REPLY_TIMEOUT, call_expect(fd, "oam", "hang", &args.x, "ok"));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(CALL_EXPECT_TIMEOUT));
    EXPECT_LT(waited, std::chrono::milliseconds(CALL_EXPECT_TIMEOUT + 20000));
    node_close(fd);
    tool_result r = finish_tool(cfgpush, 60);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Unable to load configuration (-2)\nReason: no reply to oam:load within 180 s\n", r.err);
}
