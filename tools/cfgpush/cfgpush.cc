// SPDX-License-Identifier: Apache-2.0
// cfgpush: load a registry configuration file, a dividazer settings file or both
// into the cluster through its master node.
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "frame.h"
#include "master.h"

static void print_usage(FILE *stream)
{
    std::fputs(
         "Usage: cfgpush [-r File] [-a File] [-v] RunningNode\n\n-r File\n"
         "    Load a new registry configuration file, refer to\n"
         "    dirconf-*(5) for more details.  \n-a File\n"
         "    Load a new dividazer settings file, refer to \n"
         "    \"Dividazation Funcational Specification\" for more details.\n-v\n    Verbose\n",
        stream);
}


// A connection to the master that node names; exits with 1 when there is none to reach.
static int connect_master(const char *node, int verbose_flag)
{
    verbose(verbose_flag, "Connecting to %s\n", node);
    link_failure why;
    int fd = node_connect(node, &why);
    if (fd < 0)
        fail_unreachable(verbose_flag, why, "Node %s is unreachable (%d)\n", node, fd);
    verbose(verbose_flag, "%s: get master node\n", node);
    term_buf args, reply;
    ei_x_encode_empty_list(&args.x);
    if (rpc(fd, "oam", "get_load_node", &args.x, &reply) < 0)
        std::exit(1);  // no reply: nothing to tell
    std::string master;
    int rc = master_node(reply, node, &master);
    if (rc < 0)
        fail(1, "Slave node %s can not get master node\n", node);
    if (rc == 0)
        return fd;
    verbose(verbose_flag, "Closing connection to %s\n", node);
    node_close(fd);
    // The master's name came from the node: printed with its control characters escaped.
    std::string shown = escaped(master);
    verbose(verbose_flag, "Connecting to %s\n", shown.c_str());
    fd = node_connect(master.c_str(), &why);
    if (fd < 0)
        fail_unreachable(verbose_flag, why, "Node %s is unreachable (%d)\n", shown.c_str(), fd);
    return fd;
}

// Uploads path for the node to keep under tmp; exits with 255 when that fails.
static void transfer_file(int fd, int verbose_flag, const char *path, const char *tmp)
{
    term_buf args;
    ei_x_encode_list_header(&args.x, 3);
    encode_self(&args.x, fd);
    ei_x_encode_string(&args.x, path);
    ei_x_encode_string(&args.x, tmp);
    ei_x_encode_empty_list(&args.x);
    interrupt_stage("cfgpush: interrupted during the upload of %s, before the node could load it: "
                    "the node drops the uploaded files, nothing was loaded", path);
    verbose(verbose_flag, "Transfer %s\n", path);
    term_buf result;
    if (send_file(fd, "oam", "load_distribute_init", &args.x, path, &result) < 0)
        fail(255, "%s: Couldn't load file\n", path);
    if (!is_list(result.x.buff, 0)) {
        print_term(stderr, result.x.buff, 0);
        fail(255, "\n");
    }
    verbose(verbose_flag, "%s transferred\n", path);
}

// 16 hex digits from the kernel's random source, for names no other run picks.
static void random_hex(char out[17])
{
    unsigned char bytes[8];
    ssize_t n = getrandom(bytes, sizeof bytes, 0);
    if (n != static_cast<ssize_t>(sizeof bytes)) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        n = fd >= 0 ? read(fd, bytes, sizeof bytes) : -1;
        if (fd >= 0)
            close(fd);
    }
    if (n != static_cast<ssize_t>(sizeof bytes)) {  // a last resort; the node creates the file exclusively
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL ^
                               static_cast<unsigned long long>(ts.tv_sec) << 20 ^
                               static_cast<unsigned long long>(getpid());
        std::memcpy(bytes, &v, sizeof bytes);
    }
    for (int i = 0; i < 8; i++)
        std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
}

// The node's temporary file for one upload: <prefix><pid>.<short host>.<random>.
// Two runs never share it, whatever their pids (containers) and hosts.
static void temp_name(char *out, size_t size, const char *prefix, const char *random)
{
    const char *at = std::strchr(node_this_name(), '@');
    std::snprintf(out, size, "%s%d.%s.%s", prefix, getpid(), at != nullptr ? at + 1 : "", random);
}

static void encode_load_tuple(ei_x_buff *x, const char *kind, const char *path, const char *tmp)
{
    ei_x_encode_tuple_header(x, 3);
    ei_x_encode_atom(x, kind);
    ei_x_encode_string(x, path);
    ei_x_encode_string(x, tmp);
}

int main(int argc, char **argv)
{
    tool_start("cfgpush", argc, argv, print_usage);
    interrupt_catch();
    interrupt_stage("cfgpush: interrupted before the upload: nothing was loaded");
    cookie_file cookie_at;
    const char *cookie = read_cookie(&cookie_at);  // read first, judged after the command line
    const char *dividazer_file = nullptr, *registry_file = nullptr;
    int verbose_flag = 0;
    opt_err = 0;
    for (int c; (c = scan_option(argc, argv, "va:r:")) != -1;) {
        switch (c) {
        case 'v': verbose_flag = 1; break;
        case 'a': dividazer_file = opt_arg; break;
        case 'r': registry_file = opt_arg; break;
        default: show_usage();
        }
    }
    if (argc - opt_index != 1)
        show_usage();
    if (dividazer_file == nullptr && registry_file == nullptr)
        show_usage();
    check_cookie(cookie, cookie_at, verbose_flag);
    explain_at_exit(verbose_flag);
    const char *node = argv[opt_index];
    verbose(verbose_flag, "Initializing node communication\n");
    init_node(getpid(), cookie, "Can't initialize node communication");
    int fd = connect_master(node, verbose_flag);

    char random[17], dividazer_tmp[512], registry_tmp[512];
    random_hex(random);  // one random part for both files of the run
    temp_name(dividazer_tmp, sizeof dividazer_tmp, "/tmp/dividazer_file", random);
    temp_name(registry_tmp, sizeof registry_tmp, "/tmp/registry_file", random);
    if (dividazer_file != nullptr)
        transfer_file(fd, verbose_flag, dividazer_file, dividazer_tmp);
    if (registry_file != nullptr)
        transfer_file(fd, verbose_flag, registry_file, registry_tmp);

    // [Configs]: the registry tuple first, as if each were put in front after its transfer.
    term_buf args;
    ei_x_encode_list_header(&args.x, 1);
    ei_x_encode_list_header(&args.x, (dividazer_file != nullptr) + (registry_file != nullptr));
    if (registry_file != nullptr)
        encode_load_tuple(&args.x, "reg_config", registry_file, registry_tmp);
    if (dividazer_file != nullptr)
        encode_load_tuple(&args.x, "dividazer_config", dividazer_file, dividazer_tmp);
    ei_x_encode_empty_list(&args.x);
    ei_x_encode_empty_list(&args.x);

    interrupt_stage("cfgpush: interrupted while the node was loading the configuration: "
                    "the load may still complete");
    verbose(verbose_flag, "%s: Verifying configuration\n", node);
    int status = 0;
    int rc = call_expect(fd, "oam", "load", &args.x, "ok");
    if (rc < 0) {
        interrupt_stage("cfgpush: interrupted after the load failed (%d)", rc);
        std::fprintf(stderr, "Unable to load configuration (%d)\n", rc);
        if (rc == REPLY_TIMEOUT)
            explain_wait(verbose_flag, "no reply to oam:load", CALL_EXPECT_TIMEOUT / 1000);
        status = 1;  // a failed load is a failure, not a success
    } else {
        interrupt_stage("cfgpush: interrupted after the configuration was loaded");
        verbose(verbose_flag, "Configuration loaded\n");
    }
    verbose(verbose_flag, "Closing connection to %s\n", node);
    node_close(fd);
    return status;
}
