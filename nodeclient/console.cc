// Progress and error printing shared by the tools.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "nodeclient.h"

void verbose(int flag, const char *format, ...)
{
    if (!flag)
        return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
    // Each progress line goes out now: none lost to a signal, none late in a pipe.
    std::fflush(stdout);
}

void print_errno()
{
    std::fprintf(stderr, "%s\n", std::strerror(errno));
}

void no_cookie()
{
    fail(2, "$HOME/.erlang.cookie not found or with wrong permissions\n");
}

void fail(int status, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::exit(status);
}

void explain_wait(int verbose_flag, const char *what, int seconds)
{
    if (verbose_flag)
        std::fprintf(stderr, "Reason: %s within %d s\n", what, seconds);
}

void explain_unreachable(int verbose_flag)
{
    if (verbose_flag)
        std::fprintf(stderr, "Reason: %s\n", node_unreachable_reason().c_str());
}

void fail_unreachable(int verbose_flag, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    if (verbose_flag) {
        if (format[0] != '\0' && format[std::strlen(format) - 1] != '\n')
            std::fputc('\n', stderr);  // the message itself may end without one
        explain_unreachable(verbose_flag);
    }
    std::exit(1);
}
