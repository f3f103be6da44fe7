// SPDX-License-Identifier: Apache-2.0
// Progress and error printing shared by the tools.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "frame.h"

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

void explain_call_timeout(int verbose_flag, int rc, const char *module, const char *function)
{
    if (rc == REPLY_TIMEOUT)
        explain_wait(verbose_flag, (std::string("no reply to ") + module + ":" + function).c_str(),
                     CALL_EXPECT_TIMEOUT / 1000);
}

void explain(int verbose_flag, const link_failure &why)
{
    if (verbose_flag)
        std::fprintf(stderr, "Reason: %s\n", why.cause.c_str());
}

void fail_unreachable(int verbose_flag, const link_failure &why, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    if (verbose_flag) {
        if (format[0] != '\0' && format[std::strlen(format) - 1] != '\n')
            std::fputc('\n', stderr);  // the message itself may end without one
        explain(verbose_flag, why);
    }
    std::exit(1);
}
