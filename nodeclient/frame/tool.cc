// SPDX-License-Identifier: Apache-2.0
// The frame every tool runs in: --help and --version, a standard output that must
// have been written for a run to succeed, and diagnostics after the output before them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame.h"

namespace {

const char *tool_name = "nodetools";
void (*usage_printer)(FILE *stream);  // the tool's usage text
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

void tool_start(const char *tool, int argc, char **argv, void (*print_usage)(FILE *stream))
{
    tool_name = tool;
    usage_printer = print_usage;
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
    progress_enable(tool);
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        print_usage(stdout);
        std::exit(0);
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s (nodetools) %s\n", tool, NODETOOLS_VERSION);
        std::exit(0);
    }
}

void show_usage()
{
    if (usage_printer != nullptr)
        usage_printer(stderr);
    std::exit(2);
}

int output_check()
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    report_output_failure(output_errno != 0 ? output_errno : EIO);
    return -1;
}
