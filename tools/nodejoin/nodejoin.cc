// SPDX-License-Identifier: Apache-2.0
// nodejoin: initialise a cluster's configuration database or attach nodes to it,
// then stop the nodes brought in.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "frame.h"

static void print_usage(FILE *stream)
{
    // Passed to tool_start, which decides the stream.
    std::fputs(
         "Usage: nodejoin [-f] [-k] [-v] -i Node ...\n       nodejoin [-v] RunningNode Node ...\n\n"
         "Options come first: every argument after the first node name is a\n"
         "node name, also one that starts with -.\n\n-f\n"
         "    Used in combination with the -i flag to force initialization of\n"
         "    the configuration database. Warning: This command will erase the\n"
         "    old database and create a new empty ditto. This command should\n"
         "    only be given if you really understand what you are doing!\n-i\n"
         "    Initialize the distributed configuration database. Note: This\n"
         "    command is very dangerous. The first time this flag is given the\n"
         "    entire database will be initialised. The second time this command\n"
         "    is issued it will fail if the -f flag is not set.\n-v\n    Verbose\n\n",
        stream);
}


// Where the run stands, for the line an interrupt prints: what was changed so far.
static std::string changed;  // "the system was initialised on A, B" or "attaching A, B"
// Set by stop_all before stop_nodes runs, because stage_stopping gets only an index and needs the
// array it refers to.
static char *const *stopped_nodes;

// Names [from, to) of nodes, comma separated; "none" for none.
static std::string names(char *const nodes[], int from, int to)
{
    // For nodes {r, a, b}, from 1 to 3 gives "a, b", and from 1 to 1 gives "none".
    std::string text;
    for (int i = from; i < to; i++)
        text += (text.empty() ? "" : ", ") + std::string(nodes[i]);
    return text.empty() ? "none" : text;
}

static void stage_stopping(int index)
{
    // Given index i, nodes 0 to i-1 are named as stopped and node i as the one being stopped. For
    // i = 2 in {a, b, c} this gives "stopped: a, b; stopping c".
    interrupt_stage("nodejoin: interrupted after %s; stopped: %s; stopping %s (it may stop)", changed.c_str(),
                    names(stopped_nodes, 0, index).c_str(), stopped_nodes[index]);
}

static void stop_all(int verbose_flag, char *const nodes[], int count)
{
    // This must come before stop_nodes, since its callback stage_stopping reads stopped_nodes.
    stopped_nodes = nodes;
    stop_nodes(verbose_flag, nodes, count, stage_stopping);
    // Once stop_nodes returns, all count nodes are named as stopped.
    interrupt_stage("nodejoin: interrupted after %s; stopped: %s", changed.c_str(), names(nodes, 0, count).c_str());
}

// Nodes as a list of atoms, last operand first.
static void build_node_list(ei_x_buff *args, char *const nodes[], int count)
{
    // The argument list holds one element, the node list, and the nodes are encoded from last to
    // first. For a, b, c this gives [[c, b, a]]. The first empty list closes the inner list and
    // the second closes the outer one.
    ei_x_encode_list_header(args, 1);
    ei_x_encode_list_header(args, count);
    for (int i = count - 1; i >= 0; i--)
        ei_x_encode_atom(args, nodes[i]);
    ei_x_encode_empty_list(args);
    ei_x_encode_empty_list(args);
}

static void initialize(int fd, int force, int keep, int verbose_flag, char *const nodes[], int count)
{
    term_buf args;
    build_node_list(&args.x, nodes, count);
    std::string all = names(nodes, 0, count);
    // The stage is set before the call, so an interrupt during it says the initialisation may
    // still complete.
    interrupt_stage("nodejoin: interrupted while the system was being initialised on %s: it may complete; "
                    "no node was stopped", all.c_str());
    verbose(verbose_flag, force ? "Force system initialization\n" : "Initialize system\n");
    const char *function = force ? "force_initialize_system" : "initialize_system";
    int rc = call_expect(fd, "oam", function, &args.x, "ok");
    if (rc < 0) {
        std::fprintf(stderr, force ? "Unable to force initialize system (%d)\n" : "Unable to initialize system (%d)\n",
                     rc);
        // Only a timeout gets the explanation, with the wait given in seconds as
        // CALL_EXPECT_TIMEOUT / 1000.
        if (rc == REPLY_TIMEOUT)
            explain_wait(verbose_flag, (std::string("no reply to oam:") + function).c_str(),
                         CALL_EXPECT_TIMEOUT / 1000);
        std::exit(1);
    }
    // changed is set only after the node answers ok, so later interrupt lines include the
    // initialisation.
    changed = "the system was initialised on " + all;
    interrupt_stage("nodejoin: interrupted after %s; no node was stopped", changed.c_str());
    verbose(verbose_flag, "System initialized\n");
    verbose(verbose_flag, "Closing connection to %s\n", nodes[0]);
    node_close(fd);
    if (!keep) {
        verbose(verbose_flag, "Stopping nodes\n");
        // Every operand is stopped, nodes[0] included, even though the tool was connected to it.
        stop_all(verbose_flag, nodes, count);
    }
}

static void attach(int fd, int secondary, int keep, int verbose_flag, char *const nodes[], int count)
{
    // nodes[0] is the running node that receives each oam:attach call, so attaching starts at
    // index 1.
    for (int i = 1; i < count; i++) {
        term_buf args;
        // Each call sends [Node, true] or [Node, false], chosen by -s.
        ei_x_format_wo_ver(&args.x, "[~a, ~a]", nodes[i], secondary ? "true" : "false");
        interrupt_stage("nodejoin: interrupted while attaching %s: it may complete; attached before: %s; "
                        "no node was stopped", nodes[i], names(nodes, 1, i).c_str());
        verbose(verbose_flag, "Attaching node %s\n", nodes[i]);
        int rc = call_expect(fd, "oam", "attach", &args.x, "ok");
        if (rc < 0) {
            std::fprintf(stderr, "Unable to attach node %s to the system (%d)\n", nodes[i], rc);
            // explain_wait gets a true flag only when the run is verbose and the call timed out.
            explain_wait(verbose_flag && rc == REPLY_TIMEOUT, "no reply to oam:attach", CALL_EXPECT_TIMEOUT / 1000);
            std::exit(1);
        }
        // For {r, a, b} with i = 2 this gives "attaching a, b", which covers every node attached
        // so far.
        changed = "attaching " + names(nodes, 1, i + 1);
        interrupt_stage("nodejoin: interrupted after %s; no node was stopped", changed.c_str());
        verbose(verbose_flag, "Node %s attached\n", nodes[i]);
    }
    verbose(verbose_flag, "Closing connection to %s\n", nodes[0]);
    node_close(fd);
    if (!keep) {
        verbose(verbose_flag, "Stopping nodes\n");
        // Only the attached nodes are stopped. The running node nodes[0] stays up.
        stop_all(verbose_flag, nodes + 1, count - 1);
    }
}

int main(int argc, char **argv)
{
    tool_start("nodejoin", argc, argv, print_usage);
    // The handler is installed before the first stage text is set.
    interrupt_catch();
    interrupt_stage("nodejoin: interrupted before any change: no node was initialised, attached or stopped");
    cookie_file cookie_at;
    const char *cookie = read_cookie(&cookie_at);  // read first, judged after the command line
    int init_mode = 0, force = 0, keep = 0, secondary = 0, verbose_flag = 0;
    // opt_err is cleared before scanning.
    opt_err = 0;
    for (int c; (c = scan_option(argc, argv, "ifskvg:p:d:")) != -1;) {
        switch (c) {
        case 'i': init_mode = 1; break;
        case 'f': force = 1; break;
        case 'k': keep = 1; break;
        case 's': secondary = 1; break;
        case 'v': verbose_flag = 1; break;
        case 'g': case 'p': case 'd': break;  // accepted, argument ignored
        default: show_usage();
        }
    }
    int count = argc - opt_index;
    // Initialising needs at least one node. Attaching needs the running node plus at least one
    // more.
    if (count < (init_mode ? 1 : 2))
        show_usage();
    check_cookie(cookie, cookie_at, verbose_flag);
    explain_at_exit(verbose_flag);
    // The operands start at the first argument that scan_option did not consume.
    char *const *nodes = argv + opt_index;
    // An operand that cannot name a node would only be found unreachable, or go
    // out as a malformed term: refused before anything changes in the cluster.
    link_failure why;
    for (int i = 0; i < count; i++)
        if (check_node_name(nodes[i], &why) < 0)
            fail_unreachable(verbose_flag, why, "Node %s is unreachable (%d)", nodes[i], -1);
    verbose(verbose_flag, "Initializing node communication\n");
    init_node(getpid(), cookie, "Can't initialize node communication");
    verbose(verbose_flag, "Connecting to %s\n", nodes[0]);
    // Only nodes[0] is connected. Every later call goes through this fd.
    int fd = node_connect(nodes[0], &why);
    if (fd < 0)
        fail_unreachable(verbose_flag, why, "Node %s is unreachable (%d)", nodes[0], fd);
    verbose(verbose_flag, "Connected to node %s\n", nodes[0]);
    if (init_mode)
        initialize(fd, force, keep, verbose_flag, nodes, count);
    else
        attach(fd, secondary, keep, verbose_flag, nodes, count);
    // Every failure exits earlier with status 1, so reaching this line means success.
    return 0;
}
