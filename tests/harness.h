// Test harness: real Erlang nodes on a private port mapper, and the tools run
// as child processes with a temporary HOME.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct tool_result {
    int status;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The harness's world: a temporary HOME holding .erlang.cookie (mode 0400),
// a port mapper of its own on a free port, and this process as a hidden C node.
struct cluster_env {
    std::string home;    // HOME for nodes and tools
    std::string cookie;  // the text in $home/.erlang.cookie
    int epmd_port = 0;
    std::string host;    // the short host name in node names
};
const cluster_env &cluster();

// Path of a built tool ("nodejoin", ...).
std::string tool_path(const std::string &tool);

// Runs a program with args; env entries "NAME=value" set or replace a variable,
// "NAME" alone unsets it. HOME and ERL_EPMD_PORT default to the cluster's.
// Killed after timeout_s seconds (status then 128 + SIGKILL).
tool_result run_tool(const std::string &program, const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {}, const std::string &input = "",
                     int timeout_s = 60);

enum class node_kind { fixture, refnode };

// One BEAM node, started with "erl -sname" and killed when the object goes.
// fixture nodes run the stub modules oam, mapadm and hook: every call is recorded
// and answered as scripted with on(); refnode nodes run the reference node.
class erl_node {
public:
    explicit erl_node(const std::string &tag, node_kind kind = node_kind::fixture,
                      const std::vector<std::string> &extra_args = {});
    ~erl_node();
    erl_node(const erl_node &) = delete;
    erl_node &operator=(const erl_node &) = delete;

    const std::string &name() const { return name_; }
    pid_t pid() const { return pid_; }

    // Scripts Module:Function: src is the text of a fun of the argument list.
    void on(const std::string &module, const std::string &function, const std::string &src);
    // Forgets scripts and recorded events.
    void reset();
    // Recorded events, one a line: "<caller> mod:fun(arg,...)".
    std::string log();
    // Evaluates Erlang expressions on the node; the value printed with ~p.
    std::string eval(const std::string &exprs);
    // Waits until the recorded log contains text (or timeout_ms passes); the log.
    std::string wait_log(const std::string &text, int timeout_ms = 10000);
    // Waits until no C node but the harness is connected (a fixed-name tool has gone).
    void wait_no_callers(int timeout_ms = 10000);
    void kill();
    // Stops the node's BEAM with SIGSTOP: it keeps its sockets but answers nothing.
    // kill() resumes and ends it.
    void freeze();

private:
    std::string name_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

// A file under a fresh temporary directory for one test.
std::string temp_path(const std::string &name);
void write_file(const std::string &path, const std::string &data);
std::string read_file(const std::string &path);

// Background processes and ports, for the faults a test provokes itself.
// A process started here is killed by stop_process, or when the harness ends.
pid_t start_process(const std::vector<std::string> &argv, const std::string &log_path);
void stop_process(pid_t pid);
int free_tcp_port();
bool tcp_port_open(int port);
