// SPDX-License-Identifier: Apache-2.0
// The download stream, received in this process from scripted senders on fixture nodes.
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "harness.h"
#include "frame.h"

namespace {

struct stream_result {
    int status;
    std::string out;   // what was written to the output stream
    std::string err;   // standard error
    std::string acks;  // what the senders recorded, one a line: "{Tag,Message}"
};

std::string script(const std::string &steps)
{
    return "fun([Self]) -> stream_fixture:start(Self, [" + steps + "]) end.";
}

// Connects to n and starts oam:stream(Self) there without waiting, as a tool
// starts a sender; the connection.
int start_stream(erl_node &n)
{
    int fd = node_connect(n.name().c_str(), &ignored_reason);
    EXPECT_GE(fd, 0);
    term_buf args;
    ei_x_encode_list_header(&args.x, 1);
    encode_self(&args.x, fd);
    ei_x_encode_empty_list(&args.x);
    rpc_send(fd, "oam", "stream", &args.x);
    return fd;
}

// Starts a stream on n with behaviour as its script; receives what follows
// into the file at path. Waits for last_ack, if any, in the node's log.
stream_result receive(erl_node &n, const std::string &behaviour, const std::string &last_ack,
                      int flush_flag = 0, std::string path = "")
{
    n.reset();
    n.on("oam", "stream", behaviour);
    stream_result r{};
    int fd = start_stream(n);
    if (path.empty())
        path = temp_path("out");
    FILE *out = std::fopen(path.c_str(), "w");
    testing::internal::CaptureStderr();
    r.status = receive_stream(fd, out, flush_flag);
    r.err = testing::internal::GetCapturedStderr();
    std::fclose(out);
    r.out = read_file(path);
    std::string log = last_ack.empty() ? n.log() : n.wait_log(last_ack);
    node_close(fd);
    n.wait_no_callers();
    r.acks = recorded(log, log_part::events);  // the call itself left out
    return r;
}

class Download : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        node = std::make_unique<erl_node>("dl");
        ASSERT_EQ(0, node_init(getpid(), cluster().cookie.c_str(), &ignored_reason));
    }
    static void TearDownTestSuite() { node.reset(); }

    static std::unique_ptr<erl_node> node;
};
std::unique_ptr<erl_node> Download::node;

TEST_F(Download, StreamsThatEndWithDone)
{
    struct {
        const char *steps;
        std::string out;
        const char *acks;
    } cases[] = {
        {"ack, {send, <<\"one \">>}, ack, {send, <<\"two \">>}, ack, {send, <<\"three\">>}, ack,"
         "{send, done}, ack",
         "one two three", "{p,cont}\n{p,cont}\n{p,cont}\n{p,cont}\n{p,done}\n"},
        {"ack, {send, done}, ack", "", "{p,cont}\n{p,done}\n"},
        // An empty binary is a chunk: nothing written, still acknowledged.
        {"ack, {send, <<>>}, ack, {send, done}, ack", "", "{p,cont}\n{p,cont}\n{p,done}\n"},
        // Link, registered-send and second-form exit messages are passed over.
        {"ack, link, {reg_send, <<\"lost\">>}, {exit2, bye}, {send, <<\"a\">>}, ack, unlink,"
         "{send, done}, ack",
         "a", "{p,cont}\n{p,cont}\n{p,done}\n"},
        // A second announcement (of three elements) redirects every later message.
        {"ack, {announce, q, [ack, {send, <<\"b\">>}, ack, {send, done}, ack]}, ack", "b",
         "{p,cont}\n{q,cont}\n{q,cont}\n{q,done}\n{p,timeout}\n"},
        // The largest chunk the receive buffer holds.
        {"ack, {bin, 262138}, ack, {send, done}, ack", std::string(262138, 'x'),
         "{p,cont}\n{p,cont}\n{p,done}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.steps);
        stream_result r = receive(*node, script(c.steps), c.acks);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(c.acks, r.acks);
    }
}

TEST_F(Download, StreamsThatFail)
{
    struct {
        const char *steps;
        const char *out;
        const char *err;
        const char *acks;
    } cases[] = {
        {"ack, {send, <<\"a\">>}, ack, link, {exit, crashed}", "a", "The node closed the connection\n",
         "{p,cont}\n{p,cont}\n"},
        {"ack, {send, <<\"a\">>}, ack, {send, exit}, ack", "a", "The connection crashed\n",
         "{p,cont}\n{p,cont}\n{p,timeout}\n"},
        {"ack, {bin, 262139}, ack", "", "Could not read data from the node\n", "{p,cont}\n{p,timeout}\n"},
        // Terms that are no part of the protocol end it silently.
        {"ack, {send, cont}, ack", "", "", "{p,cont}\n{p,timeout}\n"},
        {"ack, {send, doneX}, ack", "", "", "{p,cont}\n{p,timeout}\n"},
        {"ack, {send, 'exit '}, ack", "", "", "{p,cont}\n{p,timeout}\n"},
        {"ack, {send, {error, <<\"a\">>}}, ack", "", "", "{p,cont}\n{p,timeout}\n"},
        {"ack, {send, {1}}, ack", "", "", "{p,cont}\n{p,timeout}\n"},
        {"ack, {send, <<1:3>>}, ack", "", "", "{p,cont}\n{p,timeout}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.steps);
        stream_result r = receive(*node, script(c.steps), c.acks);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.acks, r.acks);
    }
}

// What comes before any announcement ends the reception: no echo, no ack. A text
// in place of the sender is the node's reason, the operator's only clue: printed.
TEST_F(Download, NothingIsAnsweredBeforeAnAnnouncement)
{
    struct {
        const char *behaviour;
        const char *acks;
        const char *err;
    } cases[] = {
        {"fun([_]) -> {badrpc, {'EXIT', no}} end.", "", ""},
        {"fun([_]) -> \"no such log\" end.", "", "no such log\n"},
        {"fun([_]) -> [<<\"no \">>, \"such\"] end.", "", "no such\n"},
        {"fun([_]) -> [] end.", "", ""},
        {"fun([Self]) -> Self ! <<\"early\">>, stream_fixture:start(Self, [ack]) end.", "{p,timeout}\n", ""},
        {"fun([Self]) -> Self ! done, stream_fixture:start(Self, [ack]) end.", "{p,timeout}\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.behaviour);
        stream_result r = receive(*node, c.behaviour, c.acks);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.acks, r.acks);
    }
}

// With the flag a chunk is in the file by the time its "cont" reaches the sender;
// without it, it still waits in the stream's buffer.
TEST_F(Download, FlushFlagFlushesBeforeTheAck)
{
    for (int flush_flag : {0, 1}) {
        SCOPED_TRACE(flush_flag);
        std::string path = temp_path("out");
        stream_result r = receive(*node,
                                  script("ack, {send, <<\"chunk\">>}, ack, {call, fun() -> filelib:file_size(\"" +
                                         path + "\") end}, {send, done}, ack"),
                                  "{p,done}", flush_flag, path);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("chunk", r.out);
        EXPECT_EQ(std::string("{p,cont}\n{p,cont}\n{p,") + (flush_flag ? "5" : "0") + "}\n{p,done}\n", r.acks);
    }
}

// The node ticks every second; the harness does not answer, so it is not asked again.
TEST(DownloadTicks, TicksDoNotEndTheReception)
{
    erl_node ticking("dltick", node_kind::fixture, {"-kernel", "net_ticktime", "4"});
    ticking.on("oam", "stream", script("ack, {sleep, 6000}, {send, <<\"late\">>}, ack, {send, done}, ack"));
    ASSERT_EQ(0, node_init(getpid(), cluster().cookie.c_str(), &ignored_reason));
    int fd = start_stream(ticking);
    ASSERT_GE(fd, 0);
    std::string path = temp_path("out");
    FILE *out = std::fopen(path.c_str(), "w");
    EXPECT_EQ(0, receive_stream(fd, out));
    std::fclose(out);
    EXPECT_EQ("late", read_file(path));
    node_close(fd);
}

}  // namespace
