// SPDX-License-Identifier: Apache-2.0
// What an interrupted run says before it dies: the tools that change the cluster
// tell the operator where the run stood when SIGINT, SIGTERM or SIGHUP came.
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "frame.h"

namespace {

const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
enum { LINE_MAX_LEN = 1024 };

// Two lines: the handler writes the current one while the next is being prepared.
char lines[2][LINE_MAX_LEN];
int lengths[2];
volatile sig_atomic_t current = -1;  // -1: nothing to say yet
bool clear_terminal;                 // standard error is a terminal: take a progress line off first

void on_signal(int sig)
{
    int i = current;
    if (clear_terminal && write(STDERR_FILENO, "\r\033[K", 4) < 0) {
    }
    if (i >= 0 && write(STDERR_FILENO, lines[i], static_cast<size_t>(lengths[i])) < 0) {
    }
    // The default action again, raised and delivered at once: the parent sees a
    // death by this signal.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Still here: the first process of a PID namespace (a container's) does not
    // get the default action of a signal it sends itself. The shell's status for it.
    _exit(128 + sig);
}

}  // namespace

void interrupt_catch()
{
    clear_terminal = isatty(STDERR_FILENO);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : SIGNALS)
        sigaddset(&sa.sa_mask, sig);  // one line, whichever signals come together
    sa.sa_flags = SA_RESTART;
    for (int sig : SIGNALS) {
        struct sigaction old;
        // A signal ignored from the start (nohup, a background job) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

void interrupt_stage(const char *format, ...)
{
    int next = current == 0 ? 1 : 0;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(lines[next], LINE_MAX_LEN - 1, format, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    if (n > LINE_MAX_LEN - 2)
        n = LINE_MAX_LEN - 2;
    lines[next][n++] = '\n';
    lengths[next] = n;
    current = next;
}
