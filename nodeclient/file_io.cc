// Thin file primitives: one system call each, no retry.
#include <fcntl.h>
#include <unistd.h>

#include "nodeclient.h"

// Maps the tool's flags onto open(2): FILE_RDWR overrides FILE_WRITE, neither gives read-only, and
// FILE_CREATE adds O_CREAT, with mode 0744 used only when the file is created.
int file_open(const char *path, int flags)
{
    int sys = O_RDONLY;
    if (flags & FILE_WRITE)
        sys = O_WRONLY;
    if (flags & FILE_RDWR)
        sys = O_RDWR;
    if (flags & FILE_CREATE)
        sys |= O_CREAT;
    return open(path, sys | O_CLOEXEC, 0744);
}

int file_read(int fd, void *buffer, int size)
{
    // A single read: a short count, 0 at end of file, or -1 with errno set comes back as is.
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
