// SPDX-License-Identifier: Apache-2.0
// The operator's Erlang cookie, kept in static storage for the whole run.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame.h"

// HOME_MAX: HOME, "/.erlang.cookie" (15 characters) and the terminating zero fill
// a 1024-byte path exactly.
enum { COOKIE_MAX = 1024, HOME_MAX = 1008 };

static char cookie[COOKIE_MAX + 1];

// What an Erlang node makes of the same bytes: the printable text up to the
// first other character, when nothing but '\r', '\n' and blanks follow it.
// false when a node would refuse the file's content.
static bool erlang_reading(const char *bytes, int n, std::string *out)
{
    int i = 0;
    while (i < n && bytes[i] >= ' ' && bytes[i] <= '~')
        i++;
    out->assign(bytes, static_cast<size_t>(i));
    for (int j = i; j < n; j++)
        if (bytes[j] != '\r' && bytes[j] != '\n' && bytes[j] != ' ')
            return false;
    return i > 0;
}

const char *read_cookie(cookie_file *file)
{
    cookie_file local;
    if (file == nullptr)
        file = &local;
    *file = cookie_file();
    const char *named = std::getenv("NODETOOLS_COOKIE_FILE");
    if (named != nullptr && *named != '\0') {
        file->path = named;
        file->from_variable = true;
    } else {
        const char *home = std::getenv("HOME");
        if (home == nullptr || std::strlen(home) > HOME_MAX)
            return nullptr;
        file->path = std::string(home) + "/.erlang.cookie";
    }
    // Only a regular file: opening a FIFO would wait for a writer, and a
    // device is no cookie.
    struct stat st;
    if (stat(file->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    int fd = file_open(file->path.c_str(), FILE_READ);
    if (fd < 0)
        return nullptr;
    int n = file_read(fd, cookie, COOKIE_MAX);
    file_close(fd);
    if (n < 0)
        return nullptr;
    cookie[n] = '\0';
    std::string erlang;
    file->open_to_others = (st.st_mode & 077) != 0;
    file->read_otherwise = erlang_reading(cookie, n, &erlang);
    if (n > 0 && cookie[n - 1] == '\n')
        cookie[n - 1] = '\0';
    file->read_otherwise = file->read_otherwise && erlang != cookie;
    return cookie;
}

void no_cookie()
{
    fail(2, "$HOME/.erlang.cookie not found or with wrong permissions\n");
}

static const char *last_character_name(const char *text)
{
    size_t n = std::strlen(text);
    if (n == 0)
        return "";
    switch (text[n - 1]) {
    case '\r': return "a carriage return (\\r)";
    case '\n': return "a newline";
    default: return "a blank";
    }
}

void check_cookie(const char *value, const cookie_file &file, int verbose_flag)
{
    if (value == nullptr && !file.from_variable)
        no_cookie();
    if (value == nullptr)
        fail(2, "%s not found or with wrong permissions\n", file.path.c_str());
    if (file.open_to_others)
        std::fprintf(stderr,
                     "Warning: cookie file %s is accessible by group or others: Erlang nodes refuse such a "
                     "file (chmod 400 it)\n",
                     file.path.c_str());
    if (verbose_flag && file.read_otherwise)
        std::fprintf(stderr,
                     "Warning: the cookie in %s ends in %s: Erlang nodes reading this file drop the "
                     "\\r, \\n and blanks that end it, the tools keep all but one final newline, so the "
                     "handshake with such a node will fail\n",
                     file.path.c_str(), last_character_name(value));
}
