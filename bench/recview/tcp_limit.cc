// SPDX-License-Identifier: Apache-2.0
// Raw loopback TCP as the limit for the log stream: BYTES sent in writes of
// CHUNK bytes to a reader with a 262144-byte buffer, once streaming freely and
// once stop-and-wait (one byte of ack per chunk, as the protocol waits for
// "cont"). Usage: tcp_limit BYTES CHUNK; prints "stream Seconds" and "ack Seconds".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

static bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Seconds the reader took to get every byte, or -1.
static double run(long long bytes, size_t chunk, bool ack)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    listen(listener, 1);
    pid_t writer = fork();
    if (writer == 0) {
        int fd = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> data(chunk, 'x');
        char c;
        for (long long left = bytes; left > 0;) {
            size_t n = left < static_cast<long long>(chunk) ? static_cast<size_t>(left) : chunk;
            if (!write_all(fd, data.data(), n) || (ack && read(fd, &c, 1) != 1))
                _exit(1);
            left -= static_cast<long long>(n);
        }
        _exit(0);
    }
    close(listener);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto start = std::chrono::steady_clock::now();
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    static char buf[262144];
    long long got = 0, in_chunk = 0;
    while (got < bytes) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0)
            return -1;
        got += r;
        in_chunk += r;
        if (ack && (in_chunk >= static_cast<long long>(chunk) || got == bytes)) {
            in_chunk = 0;
            if (write(fd, "c", 1) != 1)
                return -1;
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    waitpid(writer, nullptr, 0);
    return s;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tcp_limit BYTES CHUNK\n");
        return 2;
    }
    long long bytes = std::atoll(argv[1]);
    size_t chunk = static_cast<size_t>(std::atol(argv[2]));
    std::printf("stream %.6f\n", run(bytes, chunk, false));
    std::printf("ack %.6f\n", run(bytes, chunk, true));
    return 0;
}
