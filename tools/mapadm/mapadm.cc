// SPDX-License-Identifier: Apache-2.0
// mapadm: administers the cluster's lookup tables through one running node:
// load, update, look up, list, clear cache, reopen, status and help.
#include <cstdlib>
#include <memory>
#include <string>

#include "frame.h"
#include "replies.h"

namespace {

enum { NODE_NUMBER = 42, REPLY_SERIES_TIMEOUT = 30000 };

[[noreturn]] void die(const char *text)
{
    fail(1, "mapadm: %s\n", text);
}

void print_usage(FILE *stream)
{
    std::fputs(
         "Usage: mapadm [-v] -e TabName RunningNode\n"
         "       mapadm [-v] -h TabName RunningNode\n"
         "       mapadm [-v] -i DataFile RunningNode\n"
         "       mapadm [-v] -L TabName RunningNode\n"
         "       mapadm [-v] -l TabName Key RunningNode\n"
         "       mapadm [-v] [-I] -u TextFile TabName RunningNode \n"
         "       mapadm [-v] -H RunningNode\n\n\n"
         "-e TabName\n    Clear the cache for the table TabName\n"
         "-h TabName\n    \"Hup\" a table. Make the table to reinititialize itself.\n"
         "-i DataFile\n    Initialize a table with data from DataFile. The data will be\n"
         "    automatically replicated on all frontend nodes. DataFile is\n"
         "    produced with mapbuild(1).\n"
         "-L TabName\n    Print the contents of a table to stdout.\n"
         "-l TabName Key\n    Lookup an entry in a table, the key is value in the first column\n"
         "    in the original TextFile.  \n"
         "-u TextFile TabName\n    Update TabName with data from TextFile\n"
         "-I Ignore syntax errors in update file-H\n"
         "    Provide help on table types and their formats\n"
         "-v\n    Verbose\n\n",
        stream);
}


// The cookie is read only now, after the command line was accepted.
int open_node(const char *node, int verbose_flag)
{
    cookie_file cookie_at;
    const char *cookie = read_cookie(&cookie_at);
    check_cookie(cookie, cookie_at, verbose_flag);
    explain_at_exit(verbose_flag);
    init_node(NODE_NUMBER, cookie, "mapadm: Can't initialize node communication\n");
    link_failure why;
    int fd = node_connect(node, &why);
    if (fd < 0)
        fail_unreachable(verbose_flag, why, "mapadm: Node is unreachable\n");
    return fd;
}

int call_expect_prefixed(int fd, const char *module, const char *function, const ei_x_buff *args,
                         const char *expected, int verbose_flag)
{
    int rc = call_expect(fd, module, function, args, expected, "mapadm: ");
    if (rc == REPLY_TIMEOUT)
        explain_wait(verbose_flag, (std::string("no reply to ") + module + ":" + function).c_str(),
                     CALL_EXPECT_TIMEOUT / 1000);
    return rc;
}

// Uploads path to mapadm:receive_file_init(Self, TabName, Mode); the handle must be a text.
void upload(int fd, const char *path, const char *table, const char *mode, term_buf *handle)
{
    interrupt_stage("mapadm: interrupted during the upload of %s: the node drops the partial file, "
                    "the table was not changed", path);
    term_buf args;
    ei_x_encode_list_header(&args.x, 3);
    encode_self(&args.x, fd);
    bool named = encode_atom(&args.x, table) == 0;
    ei_x_encode_atom(&args.x, mode);
    ei_x_encode_empty_list(&args.x);
    if (!named || send_file(fd, "mapadm", "receive_file_init", &args.x, path, handle) < 0)
        die("File copy failed");
    if (!is_list(handle->x.buff, 0)) {
        std::fputs("mapadm: ", stderr);
        print_term(stderr, handle->x.buff, 0);
        die("File copy failed");  // follows the term on the same line
    }
}

// mapadm:handle_received_file([Flag,] Handle, Self, TabName, Mode) must answer ok.
int handle_received_file(int fd, const int *flag, const term_buf &handle, const char *table,
                         const char *mode, const char *path, int verbose_flag)
{
    interrupt_stage("mapadm: interrupted while the node was installing %s: the table may be changed", path);
    term_buf args;
    ei_x_encode_list_header(&args.x, flag ? 5 : 4);
    if (flag)
        ei_x_encode_long(&args.x, *flag);
    ei_x_append_buf(&args.x, handle.x.buff, handle.x.index);
    encode_self(&args.x, fd);
    ei_x_encode_atom(&args.x, table);  // the upload took it: a name that is an atom
    ei_x_encode_atom(&args.x, mode);
    ei_x_encode_empty_list(&args.x);
    int rc = call_expect_prefixed(fd, "mapadm", "handle_received_file", &args.x, "ok", verbose_flag);
    if (rc < 0)
        interrupt_stage("mapadm: interrupted after the node did not install %s", path);
    else
        interrupt_stage("mapadm: interrupted after %s was installed", path);
    return rc;
}

int initialize(int fd, const char *data_file, int verbose_flag)
{
    term_buf none;
    ei_x_encode_empty_list(&none.x);
    if (call_expect_prefixed(fd, "mapadm", "check_recv", &none.x, "ok", verbose_flag) < 0)
        return 1;
    term_buf handle;
    upload(fd, data_file, "", "initialize", &handle);  // the table is named in the data file
    if (handle_received_file(fd, nullptr, handle, "", "initialize", data_file, verbose_flag) < 0)
        return 1;
    verbose(verbose_flag, "mapadm: File installed \n");
    return 0;
}

int update(int fd, const char *text_file, const char *table, int ignore_flag, int verbose_flag)
{
    term_buf handle;
    upload(fd, text_file, table, "update", &handle);
    if (handle_received_file(fd, &ignore_flag, handle, table, "update", text_file, verbose_flag) < 0)
        return 1;
    verbose(verbose_flag, "mapadm: Update installed \n");
    return 0;
}

// A plain remote call of hook:function(TabName[, Key]); no reply ends the run.
void hook_call(int fd, const char *function, const char *table, const char *key, term_buf *reply)
{
    term_buf args;
    ei_x_encode_list_header(&args.x, key ? 2 : 1);
    bool named = encode_atom(&args.x, table) == 0;
    if (key)
        ei_x_encode_string(&args.x, key);
    ei_x_encode_empty_list(&args.x);
    if (!named || rpc(fd, "hook", function, &args.x, reply) < 0)
        die("No responce in rpc");
}

int lookup(int fd, const char *table, const char *key, int verbose_flag)
{
    term_buf reply;
    hook_call(fd, "x_lookup", table, key, &reply);
    if (is_list(reply.x.buff, 0)) {
        std::string text;
        int index = 0;
        if (iolist_to_string(reply.x.buff, &index, &text) < 0) {
            std::fputs("\n", stdout);
            return 1;
        }
        std::printf("%s\n", text.c_str());
        return 0;
    }
    if (verbose_flag) {
        std::fputs("mapadm: ", stderr);
        print_term(stderr, reply.x.buff, 0);
        std::fputs("\n", stderr);
    }
    return 1;
}

int clear_cache(int fd, const char *table, int verbose_flag)
{
    term_buf reply;
    hook_call(fd, "clear_cache", table, nullptr, &reply);
    if (is_atom(reply.x.buff, 0)) {  // any atom, not only ok
        verbose(verbose_flag, "mapadm: cache cleared\n");
        return 0;
    }
    std::fputs("mapadm: error ", stdout);
    print_term(stdout, reply.x.buff, 0);
    std::fputs("\n", stdout);
    return 1;
}

// {badrpc, Reason}: the call never ran on the node; {error, Reason}: the table refused.
bool is_failure(const char *buf)
{
    int index = 0, arity;
    std::string first;
    return ei_decode_tuple_header(buf, &index, &arity) == 0 && arity == 2 &&
           atom_text(buf, index, &first) == 0 && (first == "badrpc" || first == "error");
}

int reopen(int fd, const char *table, int verbose_flag)
{
    term_buf reply;
    hook_call(fd, "reopen", table, nullptr, &reply);
    if (is_failure(reply.x.buff)) {
        std::fputs("mapadm: ", stderr);
        print_term(stderr, reply.x.buff, 0);
        std::fputs("\n", stderr);
        return 1;
    }
    verbose(verbose_flag, "mapadm: %s hupped\n", table);  // whatever else the node answered
    return 0;
}

// Sends [Self, Request, TabName[, Flag]] (TabName and Flag when given) to the
// process registered as hook.
void send_to_hook(int fd, const char *request, const char *table, const int *flag)
{
    term_buf msg;
    ei_x_encode_version(&msg.x);
    ei_x_encode_list_header(&msg.x, 2 + (table ? 1 : 0) + (flag ? 1 : 0));
    encode_self(&msg.x, fd);
    ei_x_encode_atom(&msg.x, request);
    bool named = table == nullptr || encode_atom(&msg.x, table) == 0;
    if (flag)
        ei_x_encode_long(&msg.x, *flag);
    ei_x_encode_empty_list(&msg.x);
    if (!named || node_reg_send(fd, "hook", &msg.x) < 0)
        die("Can't send message to node ");
}

// Receives a reply series message by message, each judged by judge, until one
// ends the run: its status. Each message must come within 30000 ms of the
// previous one (or of the request); ticks and links do not count.
template <typename Judge> int receive_series(int fd, const char *what, int verbose_flag, Judge judge)
{
    auto storage = std::make_unique<char[]>(RECV_BUF_SIZE);
    recv_buf buf(storage.get(), RECV_BUF_SIZE);
    long long deadline = clock_ms() + REPLY_SERIES_TIMEOUT;
    for (;;) {
        erlang_msg msg;
        int rc = node_wait_until(fd, &buf.x, &msg, deadline);
        if (rc == ERL_TIMEOUT)
            explain_wait(verbose_flag, what, REPLY_SERIES_TIMEOUT / 1000);
        if (rc != ERL_MSG)
            return 1;
        if (msg.msgtype != ERL_LINK)
            deadline = clock_ms() + REPLY_SERIES_TIMEOUT;
        int status = judge(&msg, &buf.x);
        if (status != SERIES_NEXT)
            return status;
    }
}

// The texts of a status or help series, a line each.
int print_replies(int fd, const char *what, int verbose_flag)
{
    return receive_series(fd, what, verbose_flag, series_message);
}

// The binaries of a listing, a line each, to out.
int print_dump(int fd, FILE *out, int verbose_flag)
{
    return receive_series(fd, "no message of the listing from hook", verbose_flag, [out](const erlang_msg *msg, const ei_x_buff *buf) {
        return dump_message(msg, buf, out);
    });
}

// Operands of each command; the node is always the last. 0: no command given.
int operand_count(int command)
{
    switch (command) {
    case 'e': case 'H': return 1;
    case 'h': case 'i': case 'L': case 's': return 2;
    case 'l': case 'u': return 3;
    default: return 0;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    tool_start("mapadm", argc, argv, print_usage);
    int command = 0, verbose_flag = 0, ignore_flag = 0;
    const char *cache_table = nullptr;
    opt_err = 0;  // the scanner stays quiet; show_usage speaks
    for (int c; (c = scan_option(argc, argv, "He:shuivlLI")) != -1;) {
        switch (c) {
        case 'e': cache_table = opt_arg; command = c; break;  // the last command option wins
        case 'H': case 's': case 'h': case 'u': case 'i': case 'l': case 'L': command = c; break;
        case 'v': verbose_flag = 1; break;
        case 'I': ignore_flag = 1; break;
        default: show_usage();
        }
    }
    int count = argc - opt_index;
    if (operand_count(command) == 0 || count != operand_count(command))
        show_usage();  // before the cookie is read or any connection made
    char *const *operand = argv + opt_index;
    if (command == 'i' || command == 'u') {  // the commands that change a table say where they stood
        interrupt_catch();
        interrupt_stage("mapadm: interrupted before the upload: the table was not changed");
    }
    int fd = open_node(operand[count - 1], verbose_flag);
    switch (command) {
    case 'i': return initialize(fd, operand[0], verbose_flag);
    case 'u': return update(fd, operand[0], operand[1], ignore_flag, verbose_flag);
    case 'l': return lookup(fd, operand[0], operand[1], verbose_flag);
    case 'e': return clear_cache(fd, cache_table, verbose_flag);
    case 'h': return reopen(fd, operand[0], verbose_flag);
    case 'L':
        send_to_hook(fd, "dump", operand[0], nullptr);
        return print_dump(fd, stdout, verbose_flag);
    case 's':
        send_to_hook(fd, "debug_status", operand[0], &verbose_flag);
        return print_replies(fd, "no message of the debug status from hook", verbose_flag);
    default:  // -H
        send_to_hook(fd, "mapbuild_help", nullptr, nullptr);
        return print_replies(fd, "no message of the help from hook", verbose_flag);
    }
}
