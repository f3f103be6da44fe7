// SPDX-License-Identifier: Apache-2.0
// Thin file primitives: one system call each (and a look at what file_open opened), no retry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "wire.h"

int file_open(const char *path, int flags)
{
    int sys = O_RDONLY;
    if (flags & FILE_WRITE)
        sys = O_WRONLY;
    if (flags & FILE_RDWR)
        sys = O_RDWR;
    if (flags & FILE_CREATE)
        sys |= O_CREAT;
    // 0744: owner read, write and execute, others read, as the file primitives promise
    int fd = open(path, sys | O_CLOEXEC, 0744);
    // A directory opens for reading but never reads: refuse it now, before a
    // caller acts on the open file (an upload would call the node for nothing).
    struct stat st;
    if (fd >= 0 && sys == O_RDONLY && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

int file_read(int fd, void *buffer, int size)
{
    return static_cast<int>(read(fd, buffer, static_cast<size_t>(size)));
}

int file_write(int fd, const void *data, int length)
{
    return static_cast<int>(write(fd, data, static_cast<size_t>(length)));
}

int file_close(int fd)
{
    return close(fd);
}

long long file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}
