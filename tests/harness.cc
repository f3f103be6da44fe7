// SPDX-License-Identifier: Apache-2.0
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <ei.h>
#include <gtest/gtest.h>

#include "frame.h"

// Both environment builders copy the whole current environment through this before applying their
// changes.
extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Every child the harness starts dies with it (also on a crash) and is
// killed by PID when the harness ends normally.
std::set<pid_t> &children()
{
    // A function-local static, so the set exists at the first spawn; spawn inserts each PID, and
    // kill_child and finish_tool remove it once reaped.
    static std::set<pid_t> pids;
    return pids;
}

void kill_child(pid_t pid)
{
    // erl_node::kill sets pid_ to -1 after the first kill, so a later call returns here; kill(0)
    // or kill(-1) would otherwise signal a whole process group or every process.
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);  // a frozen child ends too
    // Reaping here leaves no zombie, and dead() in the stage tests counts a zombie as ended
    // anyway.
    waitpid(pid, nullptr, 0);
    children().erase(pid);
}

void kill_all_children()
{
    // Takes begin() afresh each pass because kill_child erases the PID, which would invalidate a
    // held iterator.
    while (!children().empty())
        kill_child(*children().begin());
}

// In a forked child: die with the parent, then exec.
[[noreturn]] void exec_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                             const std::string &out_path, const std::string &err_path,
                             const std::string &in_path)
{
    // The kernel sends SIGKILL to the child when the forking thread dies, which covers a crashed
    // harness that never reaches atexit.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Without an input file the tool reads /dev/null and sees end of input at once.
    int in = open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    // execvpe searches PATH, which beams() may have led with the chosen release's bin folder, so
    // "erl" and "epmd" resolve there.
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec fails; finish_tool then reports status 127.
    _exit(127);
}

// Each change "NAME=value" first removes every NAME entry, then appends itself; a change without
// '=' only removes, as ERL_DEBUG_DIST is removed below. Cluster settings go first, so the caller's
// changes can override HOME or ERL_EPMD_PORT.
std::vector<std::string> make_env(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    auto apply = [&env](const std::string &change) {
        std::string name = change.substr(0, change.find('='));
        for (auto it = env.begin(); it != env.end();) {
            // Matching "NAME=" rather than the bare name keeps HOME from also removing a variable
            // such as HOMEDIR.
            if (it->compare(0, name.size() + 1, name + "=") == 0)
                it = env.erase(it);
            else
                ++it;
        }
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    };
    const cluster_env &c = cluster();
    apply("HOME=" + c.home);
    apply("ERL_EPMD_PORT=" + std::to_string(c.epmd_port));
    apply("ERL_DEBUG_DIST");
    for (const auto &change : changes)
        apply(change);
    return env;
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &out_path, const std::string &err_path, const std::string &in_path = "")
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        exec_child(argv, env, out_path, err_path, in_path);
    // Only the parent gets here: exec_child never returns.
    children().insert(pid);
    return pid;
}

std::string make_temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/nodetest.XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, hence the write through &tmpl[0].
    if (mkdtemp(&tmpl[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// A socket bound to a free loopback port (the port in *port).
int bound_socket(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed sin_port asks the kernel for any free port; getsockname below reads the one it
    // chose.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

int free_port()
{
    int port;
    // The socket is closed so epmd can bind the port; if another process takes it first, epmd
    // never listens and harness_state tries a new port.
    close(bound_socket(&port));
    return port;
}

// True when a loopback TCP connect succeeds, which is how the harness learns that epmd listens.
bool port_open(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The nodes' Erlang: the machine's own, or the bin folder NODETOOLS_TEST_OTP
// names (erl, erlc, epmd, erl_call of another release), which then comes first
// in PATH for every node, port mapper and program the tests start. The
// fixtures, stubs and reference node are compiled once for it with its own
// erlc, into a folder of the build shared by the test processes.
struct beam_dirs {
    // Used as they stand when NODETOOLS_TEST_OTP is unset.
    std::string fixtures = FIXTURE_EBIN, stubs = STUB_EBIN, refnode = REFNODE_EBIN;
};

// *newest is only raised, never reset, so one variable started at 0 gathers the latest
// modification time over every folder scanned; a folder with no .erl files yields an empty list.
std::vector<std::string> erl_sources(const std::string &dir, time_t *newest)
{
    std::vector<std::string> files;
    glob_t g{};
    if (glob((dir + "/*.erl").c_str(), 0, nullptr, &g) == 0)
        files.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    struct stat st{};
    for (const auto &f : files)
        if (stat(f.c_str(), &st) == 0 && st.st_mtime > *newest)
            *newest = st.st_mtime;
    return files;
}

void compile_beams(const std::string &erlc, const std::vector<std::string> &sources, const std::string &out)
{
    // execv takes erlc as a path, not a PATH lookup; its output goes to erlc.log in the output
    // folder, which the exception quotes.
    mkdir(out.c_str(), 0755);
    std::vector<std::string> argv{erlc, "-Wall", "-o", out};
    argv.insert(argv.end(), sources.begin(), sources.end());
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::string log = out + "/erlc.log";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // A fork failure, a wrong waitpid result, a death by signal or a nonzero exit all throw.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the fixtures do not compile with " + erlc + ": " + read_file(log));
}

beam_dirs compile_for(const std::string &otp)
{
    // Slashes become underscores so each release gets one flat folder: "/opt/otp/bin" becomes
    // "_opt_otp_bin".
    std::string tag = otp;
    for (char &c : tag)
        if (c == '/')
            c = '_';
    std::string dir = std::string(TOOL_DIR) + "/tests/fixtures-otp";
    mkdir(dir.c_str(), 0755);
    dir += "/" + tag;
    beam_dirs d{dir + "/ebin", dir + "/stubs", dir + "/refnode"};
    // An exclusive flock on a sibling .lock file makes concurrent test processes wait while one
    // compiles; the others then find the stamp current. Closing the descriptor releases the lock.
    int lock = open((dir + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0)
        throw std::runtime_error("cannot lock " + dir + ".lock");
    time_t newest = 0;
    auto fixtures = erl_sources(FIXTURE_SRC, &newest), stubs = erl_sources(STUB_SRC, &newest),
         refnode = erl_sources(REFNODE_SRC, &newest);
    struct stat st{};
    std::string stamp = dir + "/.built";
    // Rebuilds every set when the stamp is missing or older than the newest source; touching any
    // .erl in the three source folders triggers it.
    if (stat(stamp.c_str(), &st) != 0 || st.st_mtime < newest) {
        mkdir(dir.c_str(), 0755);
        std::string erlc = otp + "/erlc";
        compile_beams(erlc, fixtures, d.fixtures);
        compile_beams(erlc, stubs, d.stubs);
        compile_beams(erlc, refnode, d.refnode);
        // The .app file is not produced by erlc, so it is copied beside the compiled reference
        // node.
        write_file(d.refnode + "/refnode.app", read_file(std::string(REFNODE_SRC) + "/refnode.app"));
        // The stamp is written last, so a compile that throws leaves none and the next process
        // rebuilds.
        write_file(stamp, otp + "\n");
    }
    close(lock);
    return d;
}

const beam_dirs &beams()
{
    // The lambda runs once; harness_state calls beams() first, so PATH is changed before epmd or
    // any node is spawned.
    static const beam_dirs dirs = [] {
        const char *otp = std::getenv("NODETOOLS_TEST_OTP");
        if (otp == nullptr || *otp == '\0')
            return beam_dirs{};
        const char *path = std::getenv("PATH");
        setenv("PATH", (std::string(otp) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        return compile_for(otp);
    }();
    return dirs;
}

// One per process, built on the first state() call: a temporary folder with its own HOME and
// cookie, a private epmd on a free port and the harness's own C node.
struct harness_state {
    cluster_env env;
    std::string dir;
    pid_t epmd = -1;
    ei_cnode cnode;
    int serial = 0;

    harness_state()
    {
        beams();
        dir = make_temp_dir();
        env.home = dir + "/home";
        mkdir(env.home.c_str(), 0700);
        // The cookie includes the PID, so concurrent test processes never share a cookie.
        env.cookie = "harnesscookie" + std::to_string(getpid());
        std::string cookie_path = env.home + "/.erlang.cookie";
        write_file(cookie_path, env.cookie);
        // Owner read-only, as the Erlang runtime requires of its cookie file.
        chmod(cookie_path.c_str(), 0400);
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        // Keeps the part before the first dot, the short host name that -sname nodes use.
        env.host = std::string(host).substr(0, std::string(host).find('.'));
        // Up to five ports are tried; each epmd gets 200 polls of 10 ms to start listening before
        // it is killed.
        for (int attempt = 0; attempt < 5 && epmd < 0; attempt++) {
            env.epmd_port = free_port();
            pid_t pid = spawn({"epmd", "-port", std::to_string(env.epmd_port)},
                              make_env_raw(), "/dev/null", dir + "/epmd.log");
            for (int i = 0; i < 200 && !port_open(env.epmd_port); i++)
                sleep_ms(10);
            if (port_open(env.epmd_port))
                epmd = pid;
            else
                kill_child(pid);
        }
        if (epmd < 0)
            throw std::runtime_error("could not start epmd");
        // Set in this process's environment so the harness's own ei connections, and every
        // environment copied later, find this epmd.
        setenv("ERL_EPMD_PORT", std::to_string(env.epmd_port).c_str(), 1);
        ei_init();
        std::string alive = "h" + std::to_string(getpid());
        std::string name = alive + "@" + env.host;
        in_addr addr{};
        addr.s_addr = htonl(INADDR_LOOPBACK);
        if (ei_connect_xinit(&cnode, env.host.c_str(), alive.c_str(), name.c_str(), &addr,
                             env.cookie.c_str(), 0) < 0)
            throw std::runtime_error("harness C node init failed");
        // Kills the children on a normal exit; PR_SET_PDEATHSIG covers a crash.
        std::atexit(kill_all_children);
    }

    std::vector<std::string> make_env_raw()
    {
        std::vector<std::string> e;
        for (char **p = environ; *p; p++)
            e.push_back(*p);
        e.push_back("HOME=" + env.home);
        return e;
    }

    ~harness_state()
    {
        kill_all_children();
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
};

harness_state &state()
{
    // Constructed on first use, destroyed at exit, when the destructor removes the temporary
    // folder.
    static harness_state s;
    return s;
}

// A reply as text: ~p of a string reply, or the term as ei prints it.
std::string reply_text(const char *buf, int index)
{
    // The start is kept because iolist_to_string may have moved index before failing, and printing
    // must begin at the term again.
    int start = index;
    std::string text;
    if (is_list(buf, index) && iolist_to_string(buf, &index, &text) == 0)
        return text;
    char *s = nullptr;
    index = start;
    // ei_s_print_term allocates the text, freed just below; a failed print leaves an empty reply.
    ei_s_print_term(&s, buf, &index);
    text = s ? s : "";
    std::free(s);
    return text;
}

// A remote call from the harness; the reply printed as text (~p of a string
// reply, or the term as ei prints it).
std::string harness_rpc(int fd, const char *module, const char *function, const ei_x_buff *args)
{
    term_buf reply;
    // Blocks until the node replies; any failure throws with module:function in the message.
    if (ei_rpc(&state().cnode, fd, const_cast<char *>(module), const_cast<char *>(function),
               args->buff, args->index, &reply.x) < 0)
        throw std::runtime_error(std::string("harness rpc failed: ") + module + ":" + function);
    return reply_text(reply.x.buff, 0);
}

bool send_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of raising SIGPIPE in
        // the test process.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool recv_all(int fd, char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        // A return of 0 means the peer closed before size bytes came, so this returns false.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// fixture:Function(Args...) through the fixture's control socket.
std::string control_rpc(int fd, const char *function, const ei_x_buff *args)
{
    // A frame is a 4-byte big-endian length, then an external term {Function, Args} with its
    // version byte; the reply comes framed the same way.
    term_buf request;
    ei_x_encode_version(&request.x);
    ei_x_encode_tuple_header(&request.x, 2);
    ei_x_encode_atom(&request.x, function);
    // The arguments were encoded without a version byte, so they append as the tuple's second
    // element.
    ei_x_append_buf(&request.x, args->buff, args->index);
    uint32_t size = htonl(static_cast<uint32_t>(request.x.index));
    if (!send_all(fd, reinterpret_cast<const char *>(&size), 4) ||
        !send_all(fd, request.x.buff, static_cast<size_t>(request.x.index)) ||
        !recv_all(fd, reinterpret_cast<char *>(&size), 4))
        throw std::runtime_error(std::string("control call failed: fixture:") + function);
    std::string reply(ntohl(size), '\0');
    // An empty reply has no version byte to skip, so it fails like a broken socket.
    if (!recv_all(fd, &reply[0], reply.size()) || reply.empty())
        throw std::runtime_error(std::string("control call failed: fixture:") + function);
    return reply_text(reply.data() + 1, 0);  // past the version byte
}

// Connects to the control socket whose port the node wrote to file; -1 until then.
int control_connect(const std::string &file)
{
    std::string port = read_file(file);
    if (port.empty())
        return -1;
    // SOCK_CLOEXEC keeps spawned tools and nodes from inheriting the control socket.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

const cluster_env &cluster()
{
    return state().env;
}

std::string refnode_ebin()
{
    return beams().refnode;
}

std::string tool_path(const std::string &tool)
{
    return std::string(TOOL_DIR) + "/" + tool;
}

std::string temp_path(const std::string &name)
{
    // Each call gets a fresh folder, so equal names never clash: the third call with "out" gives
    // <dir>/t3/out. The counter is shared with erl_node's names.
    std::string dir = state().dir + "/t" + std::to_string(++state().serial);
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // A missing file reads as an empty string, which control_connect relies on.
    ss << f.rdbuf();
    return ss.str();
}

tool_run start_tool(const std::string &program, const std::vector<std::string> &args,
                    const std::vector<std::string> &env, const std::string &out_path)
{
    tool_run run;
    run.err_path = temp_path("stderr");
    // Without a given path, stdout sits beside stderr in the same fresh folder.
    run.out_path = out_path.empty() ? run.err_path.substr(0, run.err_path.rfind('/')) + "/stdout" : out_path;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    run.pid = spawn(argv, make_env(env), run.out_path, run.err_path);
    return run;
}

tool_result finish_tool(const tool_run &run, int timeout_s)
{
    int wstatus = 0;
    auto deadline = clock_type::now() + std::chrono::seconds(timeout_s);
    // Polls every 2 ms; past the deadline the tool is killed and reaped.
    while (waitpid(run.pid, &wstatus, WNOHANG) == 0) {
        if (clock_type::now() > deadline) {
            ::kill(run.pid, SIGKILL);
            waitpid(run.pid, &wstatus, 0);
            break;
        }
        sleep_ms(2);
    }
    children().erase(run.pid);
    tool_result r;
    // A signal death follows the shell's 128 + signal rule: SIGKILL at the deadline gives 137,
    // SIGPIPE gives 141.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    struct stat st;
    // Only a regular file is read back, so an output path such as /dev/null is not.
    r.out = stat(run.out_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? read_file(run.out_path) : "";
    r.err = read_file(run.err_path);
    return r;
}

// stdout, stderr and any stdin file share one fresh folder; empty input means /dev/null.
tool_result run_tool(const std::string &program, const std::vector<std::string> &args,
                     const std::vector<std::string> &env, const std::string &input, int timeout_s)
{
    std::string out_path = temp_path("stdout");
    std::string err_path = out_path.substr(0, out_path.rfind('/')) + "/stderr";
    std::string in_path;
    if (!input.empty()) {
        in_path = out_path.substr(0, out_path.rfind('/')) + "/stdin";
        write_file(in_path, input);
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    tool_run run{spawn(argv, make_env(env), out_path, err_path, in_path), out_path, err_path};
    return finish_tool(run, timeout_s);
}

erl_node::erl_node(const std::string &tag, node_kind kind, const std::vector<std::string> &extra_args,
                   node_dist dist, const std::string &host, const std::string &optfile)
{
    harness_state &s = state();
    // Tag, PID and serial make the name unique in and across test processes: tag "fc" in process
    // 4242 at serial 7 gives fc_4242_7.
    std::string alive = tag + "_" + std::to_string(getpid()) + "_" + std::to_string(++s.serial);
    name_ = alive + "@" + (host.empty() ? s.env.host : host);
    std::string dir = s.dir + "/" + alive;
    mkdir(dir.c_str(), 0755);
    // -start_epmd false with ERL_EPMD_PORT from make_env ties the node to the harness's epmd.
    std::vector<std::string> argv{"erl", "-sname", host.empty() ? alive : name_, "-noshell", "-noinput",
                                  "-start_epmd", "false", "-pa", beams().fixtures};
    // Indexed by the node_dist value, so the order must follow that enum.
    static const char *const protos[] = {"inet_tcp", "inet_tls", "inet6_tcp", "inet6_tls"};
    if (dist != node_dist::tcp)
        argv.insert(argv.end(), {"-proto_dist", protos[static_cast<int>(dist)]});
    if (dist == node_dist::tls || dist == node_dist::tls6)
        argv.insert(argv.end(), {"-ssl_dist_optfile", optfile.empty() ? node_optfile() : optfile});
    std::string control_file;
    // With another protocol or host name the harness reaches the fixture through a control socket
    // whose port the node writes to this file, instead of through ei_connect.
    if (dist != node_dist::tcp || !host.empty()) {
        control_file = dir + "/control_port";
        argv.insert(argv.end(), {"-fixture_control", control_file});
    }
    if (kind == node_kind::fixture) {
        argv.insert(argv.end(), {"-pa", beams().stubs});
    } else {
        argv.insert(argv.end(), {"-pa", beams().refnode, "-mnesia", "dir", "\"" + dir + "/mnesia\""});
    }
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv.insert(argv.end(), {"-s", "fixture", "start"});
    pid_ = spawn(argv, make_env({}), dir + "/stdout.log", dir + "/stderr.log");
    // erl returns before the node is ready: wait until it answers.
    auto deadline = clock_type::now() + std::chrono::seconds(60);
    // Retries every 20 ms for 60 s: over a control socket once the port file appears, otherwise by
    // ei_connect and a fixture:reset call that must answer ok.
    while (clock_type::now() < deadline) {
        if (!control_file.empty()) {
            control_ = control_connect(control_file);
            if (control_ >= 0) {
                reset();
                return;
            }
        } else if (fd_ < 0)
            fd_ = ei_connect(&s.cnode, const_cast<char *>(name_.c_str()));
        if (fd_ >= 0) {
            term_buf args;
            ei_x_format_wo_ver(&args.x, "[~a]", ei_thisnodename(&s.cnode));
            try {
                if (harness_rpc(fd_, "fixture", "reset", &args.x) == "ok")
                    return;
            } catch (const std::exception &) {
                // A failed call drops the connection, so the next pass reconnects.
                ei_close_connection(fd_);
                fd_ = -1;
            }
        }
        sleep_ms(20);
    }
    // The node is killed before throwing so no half-started erl remains; its logs stay in dir.
    kill();
    throw std::runtime_error("node " + name_ + " did not start; see " + dir);
}

erl_node::~erl_node()
{
    kill();
}

// Every handle is set to -1 after closing, and kill_child ignores -1, so the destructor after an
// explicit kill does nothing more.
void erl_node::kill()
{
    if (fd_ >= 0)
        ei_close_connection(fd_);
    fd_ = -1;
    if (control_ >= 0)
        close(control_);
    control_ = -1;
    kill_child(pid_);
    pid_ = -1;
}

void erl_node::on(const std::string &module, const std::string &function, const std::string &src)
{
    term_buf args;
    // Module and function go as atoms, src as a string the fixture is given as a behaviour source;
    // anything but ok throws.
    ei_x_format_wo_ver(&args.x, "[~a,~a,~s]", module.c_str(), function.c_str(), src.c_str());
    std::string r = call("on", &args.x);
    if (r != "ok")
        throw std::runtime_error("fixture:on failed: " + r);
}

void erl_node::reset()
{
    term_buf args;
    ei_x_format_wo_ver(&args.x, "[~a]", ei_thisnodename(&state().cnode));
    call("reset", &args.x);
}

std::string erl_node::log()
{
    term_buf args;
    ei_x_encode_empty_list(&args.x);
    return call("log", &args.x);
}

std::string erl_node::eval(const std::string &exprs)
{
    term_buf args;
    ei_x_format_wo_ver(&args.x, "[~s]", exprs.c_str());
    return call("eval", &args.x);
}

// Polls every 10 ms; returns the last log whether or not text appeared, so the caller must check.
std::string erl_node::wait_log(const std::string &text, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string l;
    while ((l = log()).find(text) == std::string::npos && clock_type::now() < deadline)
        sleep_ms(10);
    return l;
}

void erl_node::wait_no_callers(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    // Returns silently at the deadline.
    while (eval("fixture:caller().") != "none" && clock_type::now() < deadline)
        sleep_ms(10);
}

void erl_node::freeze()
{
    ::kill(pid_, SIGSTOP);
}

std::string kill_registered(erl_node &node, const std::string &name)
{
    // Kills the registered process, then polls up to 500 times at 10 ms for a new PID under the
    // same name; returns the old PID, or timeout.
    return node.eval("Old = whereis(" + name + "), exit(Old, kill),"
                     "Wait = fun W(0) -> timeout;"
                     "           W(N) -> case whereis(" + name + ") of"
                     "                       New when is_pid(New), New =/= Old -> Old;"
                     "                       _ -> timer:sleep(10), W(N - 1)"
                     "                   end"
                     "        end,"
                     "Wait(500).");
}

pid_t start_process(const std::vector<std::string> &argv, const std::string &log_path)
{
    return spawn(argv, make_env({}), log_path, log_path + ".err");
}

void stop_process(pid_t pid)
{
    kill_child(pid);
}

int free_tcp_port()
{
    return free_port();
}

bool tcp_port_open(int port)
{
    return port_open(port);
}

std::string pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    // The search resumes after the inserted text, so a replacement containing the pattern never
    // rescans. Callers replace "$FILE" before "$F", or "$F" would split it.
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

namespace {

// A call's line starts with its caller, a node name; other events are terms,
// whose text before a blank never holds an '@' outside a tuple, list or text.
size_t caller_end(const std::string &line)
{
    // "fk_1_2@host oam:stop_node()" gives the index of the blank after the node name; "{ok,a@b} x"
    // gives npos, as the text before the blank holds '{'.
    size_t space = line.find(' ');
    if (space == std::string::npos || space == 0)
        return std::string::npos;
    std::string caller = line.substr(0, space);
    if (caller.find('@') == std::string::npos || caller.find_first_of("{[\"<'") != std::string::npos)
        return std::string::npos;
    return space;
}

std::vector<std::string> lines_of(const std::string &log)
{
    std::vector<std::string> lines;
    // A final newline adds no empty line, while "a\n\nb" keeps its empty middle line.
    for (size_t pos = 0; pos < log.size();) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos)
            end = log.size();
        lines.push_back(log.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// Long texts are compared by equality and reported by size.
void expect_text(const std::string &expected, const std::string &got)
{
    // Under 200 bytes the full texts are shown on failure; longer ones report only their sizes.
    if (expected.size() < 200)
        EXPECT_EQ(expected, got);
    else
        EXPECT_TRUE(expected == got) << got.size() << " bytes, expected " << expected.size();
}

}  // namespace

std::string recorded(const std::string &log, log_part part, const std::string &self)
{
    std::vector<std::string> lines = lines_of(log);
    std::vector<std::string> callers;
    // The first pass gathers every caller as "<name>", so one seen on a later line is still
    // replaced on an earlier one.
    for (const auto &line : lines)
        if (caller_end(line) != std::string::npos)
            callers.push_back("<" + line.substr(0, caller_end(line)) + ">");
    std::string out;
    for (auto line : lines) {
        size_t end = caller_end(line);
        bool call = end != std::string::npos;
        // calls keeps only call lines, events only the rest; any other part keeps both.
        if ((part == log_part::calls && !call) || (part == log_part::events && call))
            continue;
        // Call lines lose their caller and blank; "a@h oam:x(<a@h>)" with self "ME" becomes
        // "oam:x(ME)".
        if (call)
            line.erase(0, end + 1);
        if (!self.empty())
            for (const auto &caller : callers)
                line = replace_all(line, caller, self);
        out += line + "\n";
    }
    return out;
}

std::string first_caller(const std::string &log)
{
    for (const auto &line : lines_of(log))
        if (caller_end(line) != std::string::npos)
            return line.substr(0, caller_end(line));
    // No call line gives an empty name.
    return "";
}

tool_result run_row(erl_node &node, const node_script &script, const std::string &tool,
                    const std::vector<std::string> &args, int status, const std::string &out,
                    const std::string &err, const std::function<std::string(const std::string &)> &expand,
                    bool wait_gone, const std::vector<std::string> &env)
{
    // An empty expand leaves every text unchanged.
    auto x = [&expand](const std::string &s) { return expand ? expand(s) : s; };
    std::vector<std::string> a;
    for (const auto &arg : args)
        a.push_back(x(arg));
    SCOPED_TRACE(tool + " " + testing::PrintToString(a));
    // The reset comes before the row's behaviours are installed, so it cannot undo them.
    node.reset();
    for (const auto &s : script)
        node.on(s[0], s[1], x(s[2]));
    // 90 s timeout; the tool gets no input.
    tool_result r = run_tool(tool_path(tool), a, env, "", 90);
    EXPECT_EQ(status, r.status);
    expect_text(x(out), r.out);
    expect_text(x(err), r.err);
    if (wait_gone)
        node.wait_no_callers();  // mapadm is always c42: the node must have seen it go
    return r;
}

int listen_loopback(int *port)
{
    int s = bound_socket(port);
    listen(s, 8);
    return s;
}

std::string erl_node::call(const char *function, const ei_x_buff *args)
{
    // The control socket when the node has one; otherwise a fixture call over the distribution.
    return control_ >= 0 ? control_rpc(control_, function, args) : harness_rpc(fd_, "fixture", function, args);
}

const std::string &tls_dir()
{
    // Built once per process by TLS_SCRIPT; dir is set only after the script succeeds, so a
    // failure throws again at the next call.
    static std::string dir;
    if (dir.empty()) {
        std::string d = state().dir + "/pki";
        std::string cmd = std::string(TLS_SCRIPT) + " '" + d + "' '" + cluster().host + "'";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("could not make the test certificates: " + cmd);
        dir = d;
    }
    return dir;
}

const std::string &node_optfile()
{
    static std::string path;
    if (path.empty()) {
        const std::string &d = tls_dir();
        std::string certs = "{certfile, \"" + d + "/node.pem\"}, {keyfile, \"" + d + "/node.key\"}, "
                            "{cacertfile, \"" + d + "/ca.pem\"}, {verify, verify_peer}, "
                            "{versions, ['tlsv1.3', 'tlsv1.2']}";
        // Both sides share the certificates; only the server demands a peer certificate.
        write_file(d + "/node.conf", "%% the cluster's TLS distribution\n"
                                     "[{server, [" + certs + ", {fail_if_no_peer_cert, true}]},\n"
                                     " {client, [" + certs + "]}].\n");
        path = d + "/node.conf";
    }
    return path;
}

std::string client_optfile(const std::string &client_options)
{
    std::string text = client_options;
    // Every "CERTS" becomes the certificate folder; each call writes a new file through temp_path.
    for (size_t at; (at = text.find("CERTS")) != std::string::npos;)
        text.replace(at, 5, tls_dir());
    std::string path = temp_path("client.conf");
    write_file(path, "[{client, " + text + "}].\n");
    return path;
}
