// SPDX-License-Identifier: Apache-2.0
// Test harness: real Erlang nodes on a private port mapper, and the tools run
// as child processes with a temporary HOME.
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "link.h"

// For the library's own calls in tests that do not look at why a connection failed.
inline link_failure ignored_reason;

struct tool_result {
    int status;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    int signal = 0;  // the signal that ended it, or 0 when it exited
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

// The folder of the reference node's compiled modules, for the nodes' Erlang
// (NODETOOLS_TEST_OTP, or the machine's own).
std::string refnode_ebin();

// Path of a built tool ("nodejoin", ...).
std::string tool_path(const std::string &tool);

// Runs a program with args; env entries "NAME=value" set or replace a variable,
// "NAME" alone unsets it. HOME and ERL_EPMD_PORT default to the cluster's.
// Killed after timeout_s seconds (status then 128 + SIGKILL).
tool_result run_tool(const std::string &program, const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {}, const std::string &input = "",
                     int timeout_s = 60);

// A tool running in the background, for a test that acts while it runs.
struct tool_run {
    pid_t pid = -1;
    std::string out_path, err_path;
};
// Starts program as run_tool does, without waiting. Standard output goes to
// out_path when given (a FIFO there: the test opens its reading end first),
// else to a file of its own.
tool_run start_tool(const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &env = {}, const std::string &out_path = "");
// Waits until it ends (killed after timeout_s seconds): its result as run_tool's.
tool_result finish_tool(const tool_run &run, int timeout_s = 60);

enum class node_kind { fixture, refnode };

// The node's distribution: plain TCP, or TLS with the test PKI's node optfile,
// over IPv4 or IPv6 (inet_tcp, inet_tls, inet6_tcp, inet6_tls).
enum class node_dist { tcp, tls, tcp6, tls6 };

// The test PKI, made once per test process by scripts/tls_pki.sh: the
// directory holding ca.pem, node.pem/.key, client.pem/.key, other_ca.pem,
// other_client.pem/.key, wrong_host.pem/.key, expired.pem/.key, revoked.pem/.key,
// client_pw.key, client_pw_legacy.key, crl/ (a CRL revoking revoked.pem), crl_empty/.
const std::string &tls_dir();
// The optfile TLS nodes run with: mutual TLS, verify_peer, fail_if_no_peer_cert,
// TLS 1.3 and 1.2, with node.pem in both parts (so the tools can use the
// cluster's own file).
const std::string &node_optfile();
// An optfile whose client part is the text given ("[{certfile, ...}]"), with
// CERTS standing for tls_dir().
std::string client_optfile(const std::string &client_options);

// One BEAM node, started with "erl -sname" and killed when the object goes.
// fixture nodes run the stub modules oam, mapadm and hook: every call is recorded
// and answered as scripted with on(); refnode nodes run the reference node.
class erl_node {
public:
    // host: the host part of the node's name ("" the machine's short name);
    // optfile: a TLS node's ssl_dist_optfile ("" node_optfile()).
    // A node on TLS, IPv6 or another host name is driven through the fixture's
    // control socket, since the harness's own C node speaks plain IPv4 only.
    explicit erl_node(const std::string &tag, node_kind kind = node_kind::fixture,
                      const std::vector<std::string> &extra_args = {}, node_dist dist = node_dist::tcp,
                      const std::string &host = "", const std::string &optfile = "");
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
    std::string call(const char *function, const struct ei_x_buff_TAG *args);
    std::string name_;
    pid_t pid_ = -1;
    int fd_ = -1;
    int control_ = -1;  // the fixture's control socket, or -1
};

// Kills the process registered as name on node with exit(Pid, kill) and waits
// until another process has taken the name (a supervisor restarted it): the
// killed pid as printed ("<0.95.0>"), or "timeout".
std::string kill_registered(erl_node &node, const std::string &name);

// A file under a fresh temporary directory for one test.
std::string temp_path(const std::string &name);
void write_file(const std::string &path, const std::string &data);
std::string read_file(const std::string &path);

// Bytes of every value, so that a lost or shifted chunk shows.
std::string pattern(size_t size);

// s with every from replaced by to (a row's placeholders by their values).
std::string replace_all(std::string s, const std::string &from, const std::string &to);

// Which lines of a fixture node's recorded log to keep.
enum class log_part { all, calls, events };
// A recorded log (erl_node::log) one event a line, each call without its caller
// column: "c42@host hook:reopen(tab)" reads "hook:reopen(tab)". With self given,
// a caller's pid "<caller>" reads self wherever it appears.
std::string recorded(const std::string &log, log_part part = log_part::all, const std::string &self = "");
// The caller column of the first call in a recorded log: the tool's node name ("" when none).
std::string first_caller(const std::string &log);

// Behaviours {module, function, fun} for erl_node::on, as a table's row gives them.
using node_script = std::vector<std::array<std::string, 3>>;
// One row of a table of tool runs against a fixture node: the node forgets and
// takes the script, the tool runs with args and must end with status, out and
// err; expand rewrites the row's placeholders in all of them. Then, unless the
// node is gone (killed or frozen), waits until the tool has gone from it. env as
// run_tool's. The result, for further checks.
tool_result run_row(erl_node &node, const node_script &script, const std::string &tool,
                    const std::vector<std::string> &args, int status, const std::string &out,
                    const std::string &err, const std::function<std::string(const std::string &)> &expand = {},
                    bool wait_gone = true, const std::vector<std::string> &env = {});

// Background processes and ports, for the faults a test provokes itself.
// A process started here is killed by stop_process, or when the harness ends.
pid_t start_process(const std::vector<std::string> &argv, const std::string &log_path);
void stop_process(pid_t pid);
int free_tcp_port();
// A listening socket on a free loopback port (the port in *port).
int listen_loopback(int *port);
bool tcp_port_open(int port);
