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
