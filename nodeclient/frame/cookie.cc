// The operator's Erlang cookie, kept in static storage for the whole run.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame.h"

// HOME_MAX: HOME, "/.erlang.cookie" (15 characters) and the terminating zero fill
// the 1024-byte path exactly.
enum { COOKIE_MAX = 1024, PATH_MAX_LEN = 1024, HOME_MAX = 1008 };

static char cookie[COOKIE_MAX + 1];

const char *read_cookie()
{
    const char *home = std::getenv("HOME");
    if (home == nullptr || std::strlen(home) > HOME_MAX)
        return nullptr;
    char path[PATH_MAX_LEN];
    std::snprintf(path, sizeof path, "%s/.erlang.cookie", home);
    // Only a regular file: opening a FIFO would wait for a writer, and a
    // device is no cookie.
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    int fd = file_open(path, FILE_READ);
    if (fd < 0)
        return nullptr;
    int n = file_read(fd, cookie, COOKIE_MAX);
    file_close(fd);
    if (n < 0)
        return nullptr;
    cookie[n] = '\0';
    if (n > 0 && cookie[n - 1] == '\n')
        cookie[n - 1] = '\0';
    return cookie;
}

void no_cookie()
{
    fail(2, "$HOME/.erlang.cookie not found or with wrong permissions\n");
}
