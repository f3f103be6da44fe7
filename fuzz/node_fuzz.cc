// SPDX-License-Identifier: Apache-2.0
// Each tool's run through a node played from the fuzzer's bytes: the library
// calls a tool's main makes, in its order, with the tool's own judges; where
// the tool would end the process, the run ends. The first byte picks the run,
// the second its options (bit 0: ERL_DIST_PORT set, so no port mapper is
// asked; bits 1-2: the file to upload: none, empty, small, larger than a
// chunk; bit 3: the run's flag (-k for nodejoin, -I, -H, -f); bit 4: -v; bit
// 5: ERL_DIST_PORT names no port; bit 6: the file is a directory), the rest is
// the node's script (fuzzed_node.h).
#include <sys/stat.h>

#include <cstdlib>

#include "../tools/cfgpush/master.h"
#include "../tools/mapadm/replies.h"
#include "../tools/recview/replies.h"
#include "fuzzed_node.h"
#include "message.h"

namespace {

// The node every run but identity connects to first; it is also the own name passed to
// print_log_list and master_node, and the first entry of the list sent with initialize_system.
const char *const NODE = "alpha@127.0.0.1";
const char *const COOKIE = "fuzzcookie";

// options is the input's second byte as given; for example 0x18 sets flag() and makes verbose() 1,
// while other bits choose the file and ERL_DIST_PORT.
struct run {
    int options;
    const char *file;
    bool flag() const { return options & 8; }
    int verbose() const { return options >> 4 & 1; }
};

// Indexed by option bits 1-2; entry 0 is a path that LLVMFuzzerInitialize never creates, so that
// choice uploads a file that does not exist.
std::string files[4];
std::string directory;

// A connection to node, or -1 with the reason explained as a tool does.
int open_node(const run &r, const char *node)
{
    link_failure why;
    int fd = node_connect(node, &why);
    // A refused connection must name a step that is neither STEP_NONE nor STEP_DONE, and must give
    // a cause that is one printable line.
    if (fd < 0) {
        // One line, and names from the network (a master's) with their control characters escaped.
        FUZZ_CHECK(why.step != STEP_NONE && why.step != STEP_DONE && !why.cause.empty());
        for (unsigned char c : why.cause)
            FUZZ_CHECK(c >= 0x20 && c != 0x7f);
        explain(r.verbose(), why);
    }
    return fd;
}

// After a failed receive: a connection dropped for a malformed message keeps
// one line of why, as the operator reads it under -v.
void check_dropped(int fd)
{
    std::string why = node_malformed(fd);
    // An empty string means the connection was not dropped for a malformed message, so there is
    // nothing to check.
    if (why.empty())
        return;
    // rfind with position 0 tests for a prefix; the reason must open with that text and end in
    // ')'.
    FUZZ_CHECK(why.rfind("the node sent a malformed message (", 0) == 0 && why.back() == ')');
    for (unsigned char c : why)
        FUZZ_CHECK(c >= 0x20 && c != 0x7f);
}

// ---- mapadm ------------------------------------------------------------------

int upload(int fd, const run &r, const char *table, const char *mode, term_buf *handle)
{
    term_buf args;
    ei_x_encode_list_header(&args.x, 3);
    encode_self(&args.x, fd);
    // If the table name cannot be encoded as an atom, send_file is never called.
    bool named = encode_atom(&args.x, table) == 0;
    ei_x_encode_atom(&args.x, mode);
    ei_x_encode_empty_list(&args.x);
    if (!named || send_file(fd, "mapadm", "receive_file_init", &args.x, r.file, handle) < 0) {
        // On either failure, handle must still be empty.
        FUZZ_CHECK(handle->x.index == 0);
        return -1;
    }
    // Only a list is taken as the receiver's handle; any other result is shown as a tool shows it
    // and counts as failure.
    if (!is_list(handle->x.buff, 0)) {
        print_term(stderr, handle->x.buff, 0);
        return -1;
    }
    return 0;
}

int handle_received_file(int fd, const int *flag, const term_buf &handle, const char *table, const char *mode)
{
    term_buf args;
    // With a flag the list gets a fifth element, the flag as an integer, before the handle's
    // bytes, which are appended as an already encoded term.
    ei_x_encode_list_header(&args.x, flag ? 5 : 4);
    if (flag)
        ei_x_encode_long(&args.x, *flag);
    ei_x_append_buf(&args.x, handle.x.buff, handle.x.index);
    encode_self(&args.x, fd);
    ei_x_encode_atom(&args.x, table);
    ei_x_encode_atom(&args.x, mode);
    ei_x_encode_empty_list(&args.x);
    int rc = call_expect(fd, "mapadm", "handle_received_file", &args.x, "ok", "mapadm: ");
    // Anything but REPLY_OK must be a negative code no lower than REPLY_OTHER.
    FUZZ_CHECK(rc == REPLY_OK || (rc < 0 && rc >= REPLY_OTHER));
    return rc;
}

void mapadm_initialize(int fd, const run &r)
{
    term_buf none;
    ei_x_encode_empty_list(&none.x);
    // A failed check_recv stops the run before any upload; initialize uses the empty table name
    // and passes no flag.
    if (call_expect(fd, "mapadm", "check_recv", &none.x, "ok", "mapadm: ") < 0)
        return;
    term_buf handle;
    if (upload(fd, r, "", "initialize", &handle) == 0)
        handle_received_file(fd, nullptr, handle, "", "initialize");
}

void mapadm_update(int fd, const run &r)
{
    term_buf handle;
    // Option bit 3 becomes the 0 or 1 passed as the leading argument of handle_received_file.
    int ignore = r.flag();
    if (upload(fd, r, "tab", "update", &handle) == 0)
        handle_received_file(fd, &ignore, handle, "tab", "update");
}

// hook:function(TabName[, Key]) and what mapadm makes of the reply.
void mapadm_hook(int fd, const run &r, const char *function, const char *key)
{
    term_buf args, reply;
    // Builds [tab] or [tab, Key], with Key as a string.
    ei_x_encode_list_header(&args.x, key ? 2 : 1);
    encode_atom(&args.x, "tab");
    if (key)
        ei_x_encode_string(&args.x, key);
    ei_x_encode_empty_list(&args.x);
    if (rpc(fd, "hook", function, &args.x, &reply) < 0) {
        check_dropped(fd);
        return;
    }
    // The reply must be one whole term that fills its buffer exactly.
    FUZZ_CHECK(term_end(reply.x.buff, 0, reply.x.index) == reply.x.index);
    std::string text;
    int index = 0;
    // A list that flattens to text goes to stdout, an atom is accepted without output, and
    // anything else is printed to stderr.
    if (is_list(reply.x.buff, 0) && iolist_to_string(reply.x.buff, &index, &text) == 0)
        std::printf("%s\n", text.c_str());
    else if (!is_atom(reply.x.buff, 0))
        print_term(stderr, reply.x.buff, 0);
    verbose(r.verbose(), "mapadm: %s\n", function);
}

// A request to the registered hook process, then its reply series.
template <typename Judge> void mapadm_series(int fd, const run &r, const char *request, Judge judge)
{
    term_buf msg;
    // Unlike rpc arguments, this is a whole message sent to the registered name, so it carries the
    // version byte.
    ei_x_encode_version(&msg.x);
    ei_x_encode_list_header(&msg.x, 3);
    encode_self(&msg.x, fd);
    ei_x_encode_atom(&msg.x, request);
    encode_atom(&msg.x, "tab");
    ei_x_encode_empty_list(&msg.x);
    if (node_reg_send(fd, "hook", &msg.x) < 0)
        return;
    auto storage = std::make_unique<char[]>(RECV_BUF_SIZE);
    recv_buf buf(storage.get(), RECV_BUF_SIZE);
    // A single deadline covers the whole series, not each message.
    long long deadline = clock_ms() + 30000;
    for (;;) {
        erlang_msg m;
        int rc = node_wait_until(fd, &buf.x, &m, deadline);
        if (rc != ERL_MSG) {
            // Any result other than a message must be a timeout or an error.
            FUZZ_CHECK(rc == ERL_TIMEOUT || rc == ERL_ERROR);
            check_dropped(fd);
            return;
        }
        int status = judge(&m, &buf.x);
        FUZZ_CHECK(status == SERIES_NEXT || status == 0 || status == 1);
        // SERIES_NEXT waits for another message; 0 or 1 ends the series.
        if (status != SERIES_NEXT)
            return;
    }
    (void)r;
}

// ---- recview -------------------------------------------------------------------

void recview_list(int fd, const run &r)
{
    term_buf args, reply;
    ei_x_encode_empty_list(&args.x);
    if (rpc(fd, "oam", "list_logs", &args.x, &reply) == 0)
        print_log_list(reply, NODE, r.verbose());
    // The connection is closed whether or not list_logs answered.
    node_close(fd);
}

void recview_get_log(int fd, const run &r)
{
    term_buf args, reply, spec;
    ei_x_format_wo_ver(&args.x, "[~a, ~a, ~s, [~s]]", "undefined", "undefined", "re", "k=v");
    if (rpc(fd, "oam", "mk_log_search", &args.x, &reply) < 0 || take_search_spec(reply, "traffic", &spec) != 0)
        return;
    term_buf get;
    // The get_log arguments are self, the log name, the flag as true or false, normal, and the
    // search spec taken from mk_log_search's reply.
    ei_x_encode_list_header(&get.x, 5);
    encode_self(&get.x, fd);
    ei_x_encode_string(&get.x, "traffic");
    ei_x_encode_atom(&get.x, r.flag() ? "true" : "false");
    ei_x_encode_atom(&get.x, "normal");
    ei_x_append_buf(&get.x, spec.x.buff, spec.x.index);
    ei_x_encode_empty_list(&get.x);
    rpc_send(fd, "oam", "get_log", &get.x);
    // The streamed log goes to the null sink; the result may only be 0 or 1.
    int rc = receive_stream(fd, null_stream(), r.flag());
    FUZZ_CHECK(rc == 0 || rc == 1);
    node_close(fd);
}

// ---- cfgpush -------------------------------------------------------------------

// The master's name came from the node: it is reached only on loopback.
bool loopback_name(const std::string &name)
{
    size_t at = name.find('@');
    return at == std::string::npos || name.size() > MAXNODELEN || name.substr(at + 1) == "127.0.0.1";
}

void cfgpush(int fd, const run &r)
{
    term_buf args, reply;
    ei_x_encode_empty_list(&args.x);
    if (rpc(fd, "oam", "get_load_node", &args.x, &reply) < 0)
        return;
    std::string master;
    // A negative result ends the run. A result of 1 names another node as master. Any other result
    // keeps the current connection.
    int rc = master_node(reply, NODE, &master);
    if (rc < 0)
        return;
    if (rc == 1) {
        node_close(fd);
        std::string shown = escaped(master);
        FUZZ_CHECK(shown.find('\n') == std::string::npos);
        // The first connection is already closed, so an unreachable master ends the run.
        if (!loopback_name(master) || (fd = open_node(r, master.c_str())) < 0)
            return;
    }
    term_buf list, result;
    ei_x_encode_list_header(&list.x, 3);
    encode_self(&list.x, fd);
    ei_x_encode_string(&list.x, r.file);
    ei_x_encode_string(&list.x, "/tmp/registry_file");
    ei_x_encode_empty_list(&list.x);
    if (send_file(fd, "oam", "load_distribute_init", &list.x, r.file, &result) < 0)
        return;
    // A result that is not a list is printed but does not stop the load.
    if (!is_list(result.x.buff, 0))
        print_term(stderr, result.x.buff, 0);
    term_buf load;
    ei_x_format_wo_ver(&load.x, "[[{~a, ~s, ~s}]]", "reg_config", r.file, "/tmp/registry_file");
    rc = call_expect(fd, "oam", "load", &load.x, "ok");
    FUZZ_CHECK(rc == REPLY_OK || (rc < 0 && rc >= REPLY_OTHER));
    node_close(fd);
}

// ---- nodejoin ------------------------------------------------------------------

char *const JOINED[] = {const_cast<char *>("beta@127.0.0.1"), const_cast<char *>("gamma"),
                        const_cast<char *>("delta@127.0.0.1")};

void nodejoin(int fd, const run &r, bool initialize)
{
    term_buf args;
    if (initialize)
        ei_x_format_wo_ver(&args.x, "[[~a, ~a]]", NODE, "beta@127.0.0.1");
    else
        ei_x_format_wo_ver(&args.x, "[~a, ~a]", "beta@127.0.0.1", "false");
    // Initialize sends initialize_system with [[NODE, beta]], and attach sends [beta, false].
    int rc = call_expect(fd, "oam", initialize ? "initialize_system" : "attach", &args.x, "ok");
    node_close(fd);
    // A failed call or -k leaves the joined nodes running; the connection is closed either way.
    if (rc < 0 || r.flag())
        return;
    // JOINED includes "gamma", which has no host part.
    stop_nodes(r.verbose(), JOINED, 3);
}

// ---- the identity ----------------------------------------------------------------

// Names a node cannot have, and TLS settings that cannot be had.
void identity(const run &r)
{
    link_failure why;
    std::string long_name(300, 'n');
    // A name without '@' and a 300-character name must both be refused at STEP_NAME.
    for (const char *name : {"no_at_sign", long_name.c_str()})
        FUZZ_CHECK(node_connect(name, &why) == ERL_ERROR && why.step == STEP_NAME);
    // An empty host resolves to nothing without asking a name server.
    FUZZ_CHECK(node_connect("alpha@", &why) == ERL_ERROR && why.step == STEP_RESOLVE);
    // The run's file (missing, empty, letters, or a directory) is given as the TLS optfile, and
    // node_init must refuse it. The variable is unset afterwards so that later runs do not see it.
    setenv("NODETOOLS_SSL_DIST_OPTFILE", r.file, 1);
    FUZZ_CHECK(node_init(42, COOKIE, &why) == INIT_BAD_SETTINGS && !why.cause.empty());
    unsetenv("NODETOOLS_SSL_DIST_OPTFILE");
}

// Runs 0-11 connect to NODE; run 12 is identity, which does not connect.
enum { RUNS = 13 };

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/node_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    directory = dir;
    // Entry 0 is never written, because the loop creates only files 1-3; the last file is larger
    // than one chunk.
    const size_t sizes[] = {0, 0, 100, SEND_CHUNK_SIZE + 1000};
    for (int i = 0; i < 4; i++) {
        files[i] = std::string(dir) + "/file" + std::to_string(i);
        if (i > 0) {
            FILE *f = std::fopen(files[i].c_str(), "w");
            for (size_t n = 0; n < sizes[i]; n++)
                std::fputc('a' + static_cast<int>(n % 26), f);
            std::fclose(f);
        }
    }
    link_failure why;
    // The library and the played node are started once for all inputs, and a failure here aborts
    // the fuzzer.
    if (node_init(42, COOKIE, &why) < 0 || fuzzed_node::start(COOKIE) < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Needs the run byte and the options byte; the script may be empty.
    if (size < 2)
        return 0;
    run r{data[1], nullptr};
    // Bit 6 overrides bits 1-2. For example, options 0x06 picks files[3], while 0x46 picks the
    // directory.
    r.file = r.options & 64 ? directory.c_str() : files[r.options >> 1 & 3].c_str();
    // Bit 5 takes precedence over bit 0; 65536 lies outside the range of TCP ports.
    if (r.options & 32)
        setenv("ERL_DIST_PORT", "65536", 1);
    else if (r.options & 1)
        setenv("ERL_DIST_PORT", std::to_string(fuzzed_node::the().port).c_str(), 1);
    else
        unsetenv("ERL_DIST_PORT");
    fuzzed_node::load(data + 2, size - 2);
    int which = data[0] % RUNS;
    if (which == 12) {
        identity(r);
    } else {
        int fd = open_node(r, NODE);
        if (fd >= 0) {
            switch (which) {
            case 0: mapadm_initialize(fd, r); break;
            case 1: mapadm_update(fd, r); break;
            case 2: mapadm_hook(fd, r, "x_lookup", "key"); break;
            case 3: mapadm_hook(fd, r, "clear_cache", nullptr); break;
            case 4: mapadm_hook(fd, r, "reopen", nullptr); break;
            case 5:
                mapadm_series(fd, r, "dump", [](const erlang_msg *m, const ei_x_buff *b) {
                    return dump_message(m, b, null_stream());
                });
                break;
            case 6: mapadm_series(fd, r, r.flag() ? "mapbuild_help" : "debug_status", series_message); break;
            case 7: recview_list(fd, r); break;
            case 8: recview_get_log(fd, r); break;
            case 9: cfgpush(fd, r); break;
            case 10: nodejoin(fd, r, true); break;
            default: nodejoin(fd, r, false); break;
            }
        }
    }
    // The node's script is finished after every run, including identity and failed connections.
    fuzzed_node::finish();
    return 0;
}
