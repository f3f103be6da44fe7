// SPDX-License-Identifier: Apache-2.0
// Raw loopback TCP, the limit for any upload: a forked reader discards what the
// writer sends from the file in chunks of 262144 bytes, without acknowledgements.
// Usage: tcp_pump File; prints "Bytes Seconds".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tcp_pump File\n");
        return 2;
    }
    int file = open(argv[1], O_RDONLY);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (file < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 1;
    auto buf = std::make_unique<char[]>(262144);
    pid_t reader = fork();
    if (reader == 0) {
        int s = accept(listener, nullptr, nullptr);
        while (read(s, buf.get(), 262144) > 0) {
        }
        _exit(0);
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return 1;
    auto t0 = std::chrono::steady_clock::now();
    long long sent = 0;
    for (ssize_t n; (n = read(file, buf.get(), 262144)) > 0;) {
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(s, buf.get() + off, static_cast<size_t>(n - off));
            if (w <= 0)
                return 1;
            off += w;
        }
        sent += n;
    }
    close(s);
    waitpid(reader, nullptr, 0);  // done when the reader has read it all
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%lld %.6f\n", sent, seconds);
    return 0;
}
