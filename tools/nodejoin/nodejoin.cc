// nodejoin: initialise a cluster's configuration database or attach nodes to it,
// then stop the nodes brought in.
#include <unistd.h>

#include "frame.h"

static void print_usage(FILE *stream)
{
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


// Nodes as a list of atoms, last operand first.
static void build_node_list(ei_x_buff *args, char *const nodes[], int count)
{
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
    verbose(verbose_flag, force ? "Force system initialization\n" : "Initialize system\n");
    int rc = call_expect(fd, "oam", force ? "force_initialize_system" : "initialize_system",
                         &args.x, "ok");
    if (rc < 0)
        fail(1, force ? "Unable to force initialize system (%d)\n" : "Unable to initialize system (%d)\n",
             rc);
    verbose(verbose_flag, "System initialized\n");
    verbose(verbose_flag, "Closing connection to %s\n", nodes[0]);
    node_close(fd);
    if (!keep) {
        verbose(verbose_flag, "Stopping nodes\n");
        stop_nodes(verbose_flag, nodes, count);
    }
}

static void attach(int fd, int secondary, int keep, int verbose_flag, char *const nodes[], int count)
{
    for (int i = 1; i < count; i++) {
        verbose(verbose_flag, "Attaching node %s\n", nodes[i]);
        term_buf args;
        ei_x_format_wo_ver(&args.x, "[~a, ~a]", nodes[i], secondary ? "true" : "false");
        int rc = call_expect(fd, "oam", "attach", &args.x, "ok");
        if (rc < 0)
            fail(1, "Unable to attach node %s to the system (%d)\n", nodes[i], rc);
        verbose(verbose_flag, "Node %s attached\n", nodes[i]);
    }
    verbose(verbose_flag, "Closing connection to %s\n", nodes[0]);
    node_close(fd);
    if (!keep) {
        verbose(verbose_flag, "Stopping nodes\n");
        stop_nodes(verbose_flag, nodes + 1, count - 1);
    }
}

int main(int argc, char **argv)
{
    tool_start("nodejoin", argc, argv, print_usage);
    const char *cookie = read_cookie();  // read first, judged after the command line
    int init_mode = 0, force = 0, keep = 0, secondary = 0, verbose_flag = 0;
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
    if (count < (init_mode ? 1 : 2))
        show_usage();
    if (cookie == nullptr)
        no_cookie();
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
    int fd = node_connect(nodes[0], &why);
    if (fd < 0)
        fail_unreachable(verbose_flag, why, "Node %s is unreachable (%d)", nodes[0], fd);
    verbose(verbose_flag, "Connected to node %s\n", nodes[0]);
    if (init_mode)
        initialize(fd, force, keep, verbose_flag, nodes, count);
    else
        attach(fd, secondary, keep, verbose_flag, nodes, count);
    return 0;
}
