// SPDX-License-Identifier: Apache-2.0
// The frame every tool runs in: --help and --version, a standard output that must
// have been written for a run to succeed, diagnostics after the output before
// them, and the start every tool makes: cookie, identity, connection.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame.h"

namespace {

const char *tool_name = "nodetools";
tool_frame frame;           // the tool's, from tool_start
cookie_file cookie_at;      // the cookie and where it came from, once read
const char *cookie;
FILE *system_stdout;        // the C library's own stream for descriptor 1, put back at the end
int output_errno;           // why standard output could first not be written; 0: no failure yet
bool output_used;           // bytes were meant for descriptor 1
bool output_reported;
bool output_closed;         // descriptor 1 was closed when the tool started

// 0 when everything was written, else the count written before the failure (errno set).
size_t write_all(int fd, const char *data, size_t size, bool *failed)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *failed = true;
            return done;
        }
        done += static_cast<size_t>(n);
    }
    *failed = false;
    return done;
}

// Standard output, keeping the cause of its first failed write.
ssize_t output_write(void *, const char *data, size_t size)
{
    output_used = true;
    if (output_closed) {  // what a write to the closed descriptor would give
        if (output_errno == 0)
            output_errno = EBADF;
        return 0;
    }
    bool failed;
    size_t done = write_all(STDOUT_FILENO, data, size, &failed);
    if (failed && output_errno == 0)
        output_errno = errno != 0 ? errno : EIO;
    return static_cast<ssize_t>(done);
}

int output_close(void *)
{
    if (output_closed) {
        errno = EBADF;
        return -1;
    }
    return close(STDOUT_FILENO);
}

// A standard descriptor closed from the start would be the next one opened, a
// connection's socket, and get the tool's output: /dev/null holds its place, and
// standard output fails as the closed descriptor would.
void hold_closed_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) == fd && fd == STDOUT_FILENO)
            output_closed = true;
    }
}

// Standard error: what standard output holds goes first, so 2>&1 keeps the order.
ssize_t diag_write(void *, const char *data, size_t size)
{
    std::fflush(stdout);
    progress_hide();
    bool failed;
    return static_cast<ssize_t>(write_all(STDERR_FILENO, data, size, &failed));
}

void report_output_failure(int cause)
{
    if (output_reported)
        return;
    output_reported = true;
    std::fprintf(stderr, "%s: write error on standard output: %s\n", tool_name, std::strerror(cause));
}

// Runs after main returned or exit was called, before the C library's own clean-up.
void check_output_at_exit(int status, void *)
{
    bool failed = output_check() < 0;
    errno = 0;
    int closed = std::fclose(stdout);
    int cause = errno != 0 ? errno : EIO;
    stdout = system_stdout;  // before anything more is printed: the closed stream is gone
    // A close can report what no write did (a network file system); a descriptor that
    // was closed from the start is no failure as long as nothing was meant for it.
    if (closed != 0 && !failed && (cause != EBADF || output_used)) {
        report_output_failure(cause);
        failed = true;
    }
    if (failed && status == 0)
        _exit(1);
}

}  // namespace

void tool_start(const tool_frame &tool, int argc, char **argv)
{
    frame = tool;
    tool_name = tool.name;
    hold_closed_descriptors();
    FILE *out = fopencookie(nullptr, "w", {nullptr, output_write, nullptr, output_close});
    FILE *err = fopencookie(nullptr, "w", {nullptr, diag_write, nullptr, nullptr});
    if (out != nullptr && err != nullptr) {
        // The C library would pick these itself for descriptor 1, but cannot see it here.
        std::setvbuf(out, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
        std::setvbuf(err, nullptr, _IONBF, 0);
        system_stdout = stdout;
        stdout = out;
        stderr = err;
        on_exit(check_output_at_exit, nullptr);
    }
    progress_enable(tool_name);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        frame.print_usage(stdout);
        std::exit(0);
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (nodetools) %s\n", tool_name, NODETOOLS_VERSION);
        std::exit(0);
    }
    if (frame.first_stage != nullptr) {
        interrupt_catch();
        interrupt_stage("%s", frame.first_stage);
    }
    if (frame.cookie == COOKIE_FIRST)
        cookie = read_cookie(&cookie_at);
}

void show_usage()
{
    if (frame.print_usage != nullptr)
        frame.print_usage(stderr);
    std::exit(2);
}

int output_check()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    report_output_failure(output_errno != 0 ? output_errno : EIO);
    return -1;
}

void tool_check_cookie(int verbose_flag)
{
    if (frame.cookie == COOKIE_WHEN_CONNECTING)
        cookie = read_cookie(&cookie_at);
    check_cookie(cookie, cookie_at, verbose_flag);
    explain_at_exit(verbose_flag);
}

void tool_init_node(int verbose_flag)
{
    if (frame.tells_steps)
        verbose(verbose_flag, "Initializing node communication\n");
    link_failure why;
    int rc = node_init(frame.node_number != 0 ? frame.node_number : getpid(), cookie, &why);
    if (!why.notice.empty())
        std::fprintf(stderr, "%s\n", why.notice.c_str());
    if (rc == INIT_BAD_SETTINGS)
        fail(2, "%s\n", why.cause.c_str());
    if (rc < 0) {
        if (!why.cause.empty())
            std::fprintf(stderr, "%s\n", why.cause.c_str());
        fail(1, "%s", frame.init_failure);
    }
}

void tool_unreachable(int verbose_flag, const link_failure &why, const char *node, int code)
{
    switch (frame.unreachable) {
    case UNREACHABLE_LINE:
        fail_unreachable(verbose_flag, why, "Node %s is unreachable (%d)\n", node, code);
    case UNREACHABLE_UNENDED:
        fail_unreachable(verbose_flag, why, "Node %s is unreachable (%d)", node, code);
    default:
        fail_unreachable(verbose_flag, why, "%s: Node is unreachable\n", tool_name);
    }
}

int tool_connect(int verbose_flag, const char *node, const char *shown)
{
    if (shown == nullptr)
        shown = node;
    if (frame.tells_steps)
        verbose(verbose_flag, "Connecting to %s\n", shown);
    link_failure why;
    int fd = node_connect(node, &why);
    if (fd < 0)
        tool_unreachable(verbose_flag, why, shown, fd);
    return fd;
}

int tool_join(int verbose_flag, const char *node)
{
    tool_check_cookie(verbose_flag);
    tool_init_node(verbose_flag);
    return tool_connect(verbose_flag, node);
}

void tool_close(int verbose_flag, int fd, const char *node)
{
    verbose(verbose_flag, "Closing connection to %s\n", node);
    node_close(fd);
}
