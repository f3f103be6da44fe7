// SPDX-License-Identifier: Apache-2.0
// recview: lists the logs a node keeps, or prints one of them (also while it grows)
// as the node selects and streams it.
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "frame.h"
#include "replies.h"

namespace {

void print_usage(FILE *stream)
{
    std::fputs(
         "Usage: recview -l [-v] RunningNode\n"
         "       recview [-b Begin] [-d] [-e End] [-f] [-i Filter] [-n]\n"
         "               [-r RegExp] [-s] -t LogType[/merge] [-v] RunningNode\n\n"
         "-b Begin\n"
         "    Print log entries created after time Begin, which is on the form\n"
         "    [[[[CC]YY-]MM-]DD][,[HH[:MM[:SS]]]], e.g. 2000-04-01,13:53 or\n"
         "    13:53 or 04-01.\n"
         "-d\n"
         "    Print a detailed view of the log - result depends on the LogType.\n"
         "-e End\n"
         "    Print log entries created before time End, which is on the same\n"
         "    form as Begin (refer to -b flag).\n"
         "-f\n"
         "    Follow mode - output is appended as log grows.\n"
         "-i Filter\n"
         "    Print log entries matching the filter Filter, which is on the form\n"
         "    Key=Value, e.g. -i session_id=m-12.  Use -l to see a list of all\n"
         "    filters available for each log.\n"
         "    Multiple filters can be specified by giving multiple -i Filter.\n"
         "-l\n"
         "    List available logs and their filters. Currently available logs\n"
         "    are traffic, event and statistics. \n"
         "-n\n"
         "    Print a normal view of the log - result depends on the LogType.\n"
         "    This flag is activated by default\n"
         "-r RegExp\n"
         "    Print log entries matching the regular expression RegExp.\n"
         "-s\n"
         "    Print a simplified view of the log - result depends on the LogType.\n"
         "-t LogType\n"
         "    Print the LogType log as stored at Node. \n"
         "-t LogType/merge\n"
         "    Print the LogType log merged from all frontend nodes.\n"
         "-v\n"
         "    Verbose\n\n",
        stream);
}


struct search_args {
    const char *log_type = nullptr;
    const char *begin = nullptr;  // nullptr: not given, sent as undefined
    const char *end = nullptr;
    const char *regexp = nullptr;
    std::vector<const char *> filters;  // in the order given
    const char *view = "normal";
    int follow = 0;
};

// An optional text: its string, or the atom undefined when it was not given.
void encode_optional(ei_x_buff *x, const char *text)
{
    if (text != nullptr)
        ei_x_encode_string(x, text);
    else
        ei_x_encode_atom(x, "undefined");
}

int list_logs(int fd, const char *node, int verbose_flag)
{
    verbose(verbose_flag, "%s: List configuration types\n", node);
    term_buf args, reply;
    ei_x_encode_empty_list(&args.x);
    if (rpc(fd, "oam", "list_logs", &args.x, &reply) < 0) {
        std::fprintf(stderr, "%s: Remote call failed\n", node);  // not a quiet success
        return 1;
    }
    if (is_badrpc(reply)) {  // the call never ran: a node without its logs is no answer
        if (verbose_flag) {
            print_term(stderr, reply.x.buff, 0);
            std::fputs("\n", stderr);
        }
        std::fprintf(stderr, "%s: Remote call failed\n", node);
        return 1;
    }
    print_log_list(reply, node, verbose_flag);
    return 0;
}

// Asks the node for a search spec; exits when it rejects the arguments or
// gives no spec. The spec's encoding is left in spec.
void make_search_spec(int fd, const char *node, const search_args &s, int verbose_flag, term_buf *spec)
{
    term_buf args, reply;
    ei_x_encode_list_header(&args.x, 4);
    encode_optional(&args.x, s.begin);
    encode_optional(&args.x, s.end);
    encode_optional(&args.x, s.regexp);
    if (!s.filters.empty()) {
        ei_x_encode_list_header(&args.x, static_cast<long>(s.filters.size()));
        for (auto it = s.filters.rbegin(); it != s.filters.rend(); ++it)  // last given first
            ei_x_encode_string(&args.x, *it);
    }
    ei_x_encode_empty_list(&args.x);  // the tail of Filters, or Filters itself
    ei_x_encode_empty_list(&args.x);
    verbose(verbose_flag, "%s: Validate arguments and convert to a log search spec.\n", node);
    if (rpc(fd, "oam", "mk_log_search", &args.x, &reply) < 0)
        fail(1, "Could not retreive log: %s\n", s.log_type);
    if (take_search_spec(reply, s.log_type, spec) != 0)
        std::exit(1);
}

int get_log(int fd, const char *node, const search_args &s, int verbose_flag)
{
    term_buf spec;
    make_search_spec(fd, node, s, verbose_flag, &spec);
    term_buf args;
    ei_x_encode_list_header(&args.x, 5);
    encode_self(&args.x, fd);
    ei_x_encode_string(&args.x, s.log_type);
    ei_x_encode_atom(&args.x, s.follow ? "true" : "false");
    ei_x_encode_atom(&args.x, s.view);
    ei_x_append_buf(&args.x, spec.x.buff, spec.x.index);
    ei_x_encode_empty_list(&args.x);
    verbose(verbose_flag, "Get %s log from %s\n", s.log_type, node);
    rpc_send(fd, "oam", "get_log", &args.x);  // a failed send shows up in the reception
    verbose(verbose_flag, "Receive %s log from %s\n", s.log_type, node);
    // Following, every chunk is flushed before its ack: an interrupt loses nothing acknowledged.
    int rc = receive_stream(fd, stdout, s.follow);
    if (output_check() < 0)
        rc = 1;  // the log did not reach its destination: not a success
    if (rc != 0)
        std::fprintf(stderr, "Could not retreive log: %s\n", s.log_type);
    return rc;
}

}  // namespace

int main(int argc, char **argv)
{
    tool_start("recview", argc, argv, print_usage);
    cookie_file cookie_at;
    const char *cookie = read_cookie(&cookie_at);  // read first, judged after the command line
    int list_mode = 0, verbose_flag = 0;
    search_args s;
    opt_err = 0;
    for (int c; (c = scan_option(argc, argv, "lfdsnb:e:r:i:t:v")) != -1;) {
        switch (c) {
        case 'l': list_mode = 1; break;
        case 'f': s.follow = 1; break;
        case 'd': s.view = "details"; break;
        case 's': s.view = "simple"; break;
        case 'n': s.view = "normal"; break;
        case 'b': s.begin = opt_arg; break;
        case 'e': s.end = opt_arg; break;
        case 'r': s.regexp = opt_arg; break;
        case 'i': s.filters.push_back(opt_arg); break;
        case 't': s.log_type = opt_arg; break;
        case 'v': verbose_flag = 1; break;
        default: show_usage();
        }
    }
    if (argc - opt_index != 1 || (!list_mode && s.log_type == nullptr))
        show_usage();
    check_cookie(cookie, cookie_at, verbose_flag);
    explain_at_exit(verbose_flag);
    const char *node = argv[opt_index];
    verbose(verbose_flag, "Initializing node communication\n");
    init_node(getpid(), cookie, "Can't initialize node communication");
    verbose(verbose_flag, "Connecting to %s\n", node);
    link_failure why;
    int fd = node_connect(node, &why);
    if (fd < 0)
        fail_unreachable(verbose_flag, why, "Node %s is unreachable (%d)\n", node, fd);
    int status = list_mode ? list_logs(fd, node, verbose_flag) : get_log(fd, node, s, verbose_flag);
    verbose(verbose_flag, "Closing connection to %s\n", node);
    node_close(fd);
    return status;
}
