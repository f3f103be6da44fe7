// SPDX-License-Identifier: Apache-2.0
// Judging what a node sends when no honest node would send it: terms whose
// lengths lie, and terms nested deeper than a recursive decoder survives.
#include <unistd.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "judging.h"

namespace {

// Each int is narrowed to a char, so values such as 0xff become the single byte the external
// format needs.
std::vector<char> bytes(std::initializer_list<int> list)
{
    return std::vector<char>(list.begin(), list.end());
}

// A message of kind ERL_SEND whose buffer is exactly the given bytes.
struct sent {
    std::vector<char> data;
    erlang_msg msg{};
    ei_x_buff x{};
    // data is declared first, so it is filled before x.buff takes its address. buffsz and index
    // both equal the byte count, as for a buffer just encoded to its end.
    explicit sent(std::vector<char> d) : data(std::move(d))
    {
        msg.msgtype = ERL_SEND;
        x.buff = data.data();
        x.buffsz = x.index = static_cast<int>(data.size());
    }
};

// The term is printed into an open_memstream stream. fclose flushes it and sets text and length,
// so the copy into out must come after it. The test fails if print_term returns nonzero.
std::string printed(const std::vector<char> &term)
{
    char *text = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&text, &length);
    EXPECT_EQ(0, print_term(stream, term.data(), 0));
    std::fclose(stream);
    std::string out(text, length);
    std::free(text);
    return out;
}

// n tuples of one element around {}: 2n + 2 bytes.
std::vector<char> deep_tuple(int n)
{
    std::vector<char> term;
    for (int i = 0; i < n; i++)
        term.insert(term.end(), {ERL_SMALL_TUPLE_EXT, 1});
    term.insert(term.end(), {ERL_SMALL_TUPLE_EXT, 0});
    return term;
}

// The Erlang expression of the same term on a node.
std::string deep_tuple_expr(int n)
{
    return "lists:foldl(fun(_, A) -> {A} end, {}, lists:seq(1, " + std::to_string(n) + "))";
}

// There are n + 1 braces on each side because the innermost {} adds one pair to the n wrapping
// tuples.
std::string braces(int n)
{
    return std::string(n + 1, '{') + std::string(n + 1, '}');
}

// A fun as a node encodes it: module m, no free variables, pid <n.0.0>; size as given.
std::vector<char> new_fun(int size)
{
    std::vector<char> f = bytes({ERL_NEW_FUN_EXT, 0, 0, 0, size, 0});
    f.insert(f.end(), 16 + 4 + 4, 0);  // md5, index, no free variables
    // The module atom m is followed by OldIndex 0 and OldUniq 0, then the pid's node atom n.
    f.insert(f.end(), {ERL_SMALL_ATOM_UTF8_EXT, 1, 'm', ERL_SMALL_INTEGER_EXT, 0, ERL_SMALL_INTEGER_EXT, 0,
                       ERL_NEW_PID_EXT, ERL_SMALL_ATOM_UTF8_EXT, 1, 'n'});
    // These are the pid's id, serial and creation, four zero bytes each.
    f.insert(f.end(), 12, 0);
    return f;
}

TEST(TermEnd, OnlyWholeTermsWithinTheBuffer)
{
    std::vector<char> float_text(32, '1');
    // The tag is followed by 31 text bytes with no zero among them. float_ended puts a zero in the
    // last one, and only then does term_end accept it.
    float_text[0] = ERL_FLOAT_EXT;
    std::vector<char> float_ended = float_text;
    float_ended[31] = 0;
    struct {
        const char *what;
        std::vector<char> term;
        // end is the index just past the whole term, or -1 when any part claims more bytes than
        // the buffer has or is not accepted.
        int end;
    } cases[] = {
        {"tuple", bytes({ERL_SMALL_TUPLE_EXT, 2, ERL_SMALL_INTEGER_EXT, 1, ERL_NIL_EXT}), 5},
        {"list with a binary tail", bytes({ERL_LIST_EXT, 0, 0, 0, 1, ERL_SMALL_INTEGER_EXT, 65,
                                           ERL_BINARY_EXT, 0, 0, 0, 1, 'b'}), 13},
        {"trailing bytes are not part of it", bytes({ERL_NIL_EXT, ERL_NIL_EXT}), 1},
        {"binary longer than the buffer", bytes({ERL_BINARY_EXT, 0, 0, 0, 10, 'a', 'b'}), -1},
        {"binary of 4 GB", bytes({ERL_BINARY_EXT, 0xff, 0xff, 0xff, 0xff, 'a'}), -1},
        {"atom longer than the buffer", bytes({ERL_ATOM_EXT, 0, 5, 'o', 'k'}), -1},
        {"tuple short of elements", bytes({ERL_SMALL_TUPLE_EXT, 3, ERL_NIL_EXT, ERL_NIL_EXT}), -1},
        {"list of 4 G elements", bytes({ERL_LIST_EXT, 0xff, 0xff, 0xff, 0xff, ERL_NIL_EXT}), -1},
        {"map of 4 G pairs", bytes({ERL_MAP_EXT, 0xff, 0xff, 0xff, 0xff, ERL_NIL_EXT}), -1},
        {"pid whose node is no atom", bytes({ERL_PID_EXT, ERL_NIL_EXT, 0, 0, 0, 0, 0, 0, 0, 0, 0}), -1},
        {"reference of six words", bytes({ERL_NEWER_REFERENCE_EXT, 0, 6, ERL_SMALL_ATOM_EXT, 0}), -1},
        {"float text that never ends", float_text, -1},
        {"float text that ends", float_ended, 32},
        {"old fun", bytes({ERL_FUN_EXT, 0, 0, 0, 0}), -1},
        {"fun", new_fun(52), 53},
        {"fun whose size lies", new_fun(60), -1},
        {"export", bytes({ERL_EXPORT_EXT, ERL_SMALL_ATOM_EXT, 1, 'm', ERL_SMALL_ATOM_EXT, 1, 'f',
                          ERL_SMALL_INTEGER_EXT, 2}), 9},
        {"unknown tag", bytes({'z'}), -1},
        {"nothing", bytes({}), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.end, term_end(c.term.data(), 0, static_cast<int>(c.term.size())));
    }
}

TEST(TermEnd, MessagesWhoseTermDoesNotDecodeAreNoReply)
{
    // {rex, <<10 bytes>>} with two bytes sent: ei would copy past the message.
    sent m(bytes({VERSION_MAGIC, ERL_SMALL_TUPLE_EXT, 2, ERL_SMALL_ATOM_EXT, 3, 'r', 'e', 'x', ERL_BINARY_EXT, 0, 0,
                  0, 10, 'o', 'k'}));
    // The binary claims 10 bytes but only 2 follow. message_term rejects this from the lengths
    // alone, and judge_reply returns REPLY_BAD_TYPE without printing the term.
    int index;
    EXPECT_EQ(-1, message_term(&m.msg, &m.x, &index));
    testing::internal::CaptureStderr();
    EXPECT_EQ(REPLY_BAD_TYPE, judge_reply("", &m.msg, &m.x, "ok"));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    term_buf reply;
    EXPECT_EQ(-1, rpc_reply(&m.msg, &m.x, &reply));
}

TEST(Iolist, ListHeaderWithoutElementsStillHasItsTail)
{
    // Found by fuzzing: the tail after a list header of no elements was never read.
    struct {
        const char *what;
        std::vector<char> term;
        int rc;
        std::string text;
    } cases[] = {
        {"integer tail", bytes({ERL_LIST_EXT, 0, 0, 0, 0, ERL_INTEGER_EXT, 0, 0, 3, 106}), -1, ""},
        {"empty tail", bytes({ERL_LIST_EXT, 0, 0, 0, 0, ERL_NIL_EXT}), 0, ""},
        {"binary tail", bytes({ERL_LIST_EXT, 0, 0, 0, 0, ERL_BINARY_EXT, 0, 0, 0, 1, 'A'}), 0, "A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int index = 0;
        std::string text;
        // term_end accepts all three terms, so the -1 for an integer tail comes from
        // iolist_to_string itself.
        ASSERT_EQ(static_cast<int>(c.term.size()), term_end(c.term.data(), 0, static_cast<int>(c.term.size())));
        EXPECT_EQ(c.rc, iolist_to_string(c.term.data(), &index, &text));
        EXPECT_EQ(c.text, text);
        // index is checked only on success, where it must stand just past the whole term.
        if (c.rc == 0) {
            EXPECT_EQ(static_cast<int>(c.term.size()), index);
        }
    }
}

TEST(PrintTerm, FunsAsEiPrintsThem)
{
    EXPECT_EQ("#Fun{m.0.0}", printed(new_fun(52)));
    EXPECT_EQ("fun m:f/2", printed(bytes({ERL_EXPORT_EXT, ERL_SMALL_ATOM_EXT, 1, 'm', ERL_SMALL_ATOM_EXT, 1,
                                         'f', ERL_SMALL_INTEGER_EXT, 2})));
}

TEST(DeepTerms, NeedNoStack)
{
    // The deepest tuple a download message holds: ei_print_term overflows at a twentieth of it.
    std::vector<char> tuple = deep_tuple((STREAM_BUF_SIZE - 2) / 2);
    int size = static_cast<int>(tuple.size());
    EXPECT_EQ(size, term_end(tuple.data(), 0, size));
    EXPECT_EQ(braces((STREAM_BUF_SIZE - 2) / 2), printed(tuple));

    // 43690 lists, each [Inner]: 6 bytes a level.
    std::vector<char> list;
    // Each level is a five-byte list header of one element. Its one-byte nil tail comes later,
    // which gives 6 bytes a level.
    for (int i = 0; i < STREAM_BUF_SIZE / 6; i++)
        list.insert(list.end(), {ERL_LIST_EXT, 0, 0, 0, 1});
    // The extra nil is the innermost element. For one level, LIST 1, NIL, NIL is [[]].
    list.insert(list.end(), STREAM_BUF_SIZE / 6 + 1, ERL_NIL_EXT);
    size = static_cast<int>(list.size());
    EXPECT_EQ(size, term_end(list.data(), 0, size));
    int index = 0;
    // text starts non-empty, and the expected "" shows iolist_to_string replaces its output rather
    // than appending.
    std::string text = "x";
    EXPECT_EQ(0, iolist_to_string(list.data(), &index, &text));
    EXPECT_EQ("", text);
    EXPECT_EQ(size, index);
}

class DeepReplies : public testing::Test {
protected:
    // One node serves the whole suite. node_init registers this process with the cluster cookie
    // before any test connects.
    static void SetUpTestSuite()
    {
        node = std::make_unique<erl_node>("jd");
        ASSERT_EQ(0, node_init(getpid(), cluster().cookie.c_str(), &ignored_reason));
    }
    static void TearDownTestSuite() { node.reset(); }
    // Each test starts with the node's scripted calls cleared.
    void SetUp() override { node->reset(); }

    static std::unique_ptr<erl_node> node;
};
std::unique_ptr<erl_node> DeepReplies::node;

TEST_F(DeepReplies, CallExpectPrintsThem)
{
    // oam:load answers with a 10000-deep tuple where call_expect wants ok. It returns
    // REPLY_BAD_TYPE and prints the whole term on stderr.
    node->on("oam", "load", "fun(_) -> " + deep_tuple_expr(10000) + " end.");
    int fd = node_connect(node->name().c_str(), &ignored_reason);
    ASSERT_GE(fd, 0);
    term_buf args;
    // The call's arguments are an empty list.
    ei_x_encode_empty_list(&args.x);
    testing::internal::CaptureStderr();
    EXPECT_EQ(REPLY_BAD_TYPE, call_expect(fd, "oam", "load", &args.x, "ok"));
    EXPECT_EQ(braces(10000) + "\n", testing::internal::GetCapturedStderr());
    node_close(fd);
}

TEST_F(DeepReplies, ToolsPrintThemAndEndAsForAnyOtherTerm)
{
    const std::string deep = deep_tuple_expr(10000);
    struct {
        const char *tool;
        std::string module, function, behaviour;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {"mapadm", "hook", "clear_cache", "fun(_) -> " + deep + " end.", {"-e", "tab"}, 1,
         "mapadm: error " + braces(10000) + "\n", ""},
        {"recview", "oam", "mk_log_search", "fun(_) -> {error, " + deep + "} end.", {"-t", "traffic"}, 1,
         "", "{error, " + braces(10000) + "}\nCould not retreive log: traffic\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(node->name());
        // run_row scripts the node with the one call, runs the tool against it and checks the
        // status, stdout and stderr.
        run_row(*node, {{c.module, c.function, c.behaviour}}, c.tool, args, c.status, c.out, c.err);
    }
}

TEST_F(DeepReplies, DownloadAnnouncedWithADeepTerm)
{
    // {Deep, Sender} as large as the download buffer allows: 130000 tuples, or 30000 lists.
    const char *deep_terms[] = {
        "lists:foldl(fun(_, A) -> {A} end, {}, lists:seq(1, 130000))",
        "lists:foldl(fun(_, A) -> [A] end, [], lists:seq(1, 30000))",
    };
    for (const char *deep : deep_terms) {
        SCOPED_TRACE(deep);
        node->reset();
        node->on("oam", "mk_log_search", "fun(_) -> {ok, spec} end.");
        // Built before the sender starts, whose first wait for an ack is short.
        node->on("oam", "get_log",
                 std::string("fun([Self | _]) -> D = ") + deep +
                     ", P = stream_fixture:start(Self, [ack, {send, <<\"entry\\n\">>}, ack, {send, done}, "
                     "ack]), Self ! {D, P}, receive after infinity -> ok end end.");
        // recview must skip past the deep first element to reach the sender. It then downloads the
        // one entry and ends with status 0.
        tool_result r = run_tool(tool_path("recview"), {"-t", "traffic", node->name()});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("entry\n", r.out);
        EXPECT_EQ("", r.err);
        // The next round resets the node only after no call from this run is still in progress.
        node->wait_no_callers();
    }
}

}  // namespace
