// SPDX-License-Identifier: Apache-2.0
// The cookie reader and its judge on any file: $HOME/.erlang.cookie holding
// the input after its first byte, which picks what stands at that path (bits
// 0-1: a regular file, a directory, a FIFO, nothing; bit 2: a HOME too long to
// hold it; bit 3: the file named by NODETOOLS_COOKIE_FILE instead; bit 4: the
// file readable by group and others).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "frame.h"
#include "message.h"

namespace {

std::string home, path;

void clear()
{
    unlink(path.c_str());
    rmdir(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/cookie_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    home = dir;
    path = home + "/.erlang.cookie";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int kind = data[0] & 3;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    clear();
    if (kind == 0) {
        FILE *f = std::fopen(path.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        chmod(path.c_str(), data[0] & 16 ? 0644 : 0600);
    } else if (kind == 1) {
        mkdir(path.c_str(), 0700);
    } else if (kind == 2) {
        mkfifo(path.c_str(), 0600);  // a reader that opened it would wait for a writer
    }
    std::string too_long = home + std::string(1100, '/');
    setenv("HOME", data[0] & 4 ? too_long.c_str() : home.c_str(), 1);
    bool named = data[0] & 8;
    if (named)
        setenv("NODETOOLS_COOKIE_FILE", path.c_str(), 1);
    else
        unsetenv("NODETOOLS_COOKIE_FILE");
    cookie_file file;
    const char *cookie = read_cookie(&file);
    FUZZ_CHECK(file.from_variable == named && (file.path == path || (data[0] & 4 && !named)));
    if (kind != 0 || (data[0] & 4 && !named)) {
        FUZZ_CHECK(cookie == nullptr);
        return 0;
    }
    // What the file holds, at most 1024 bytes, less one trailing newline; up to a zero byte.
    std::string expected = text.substr(0, 1024);
    if (!expected.empty() && expected.back() == '\n')
        expected.pop_back();
    expected = expected.substr(0, expected.find('\0'));
    FUZZ_CHECK(cookie != nullptr && expected == cookie);
    // The judge warns of what a node would read otherwise, naming the
    // character the cookie ends in: only '\r', '\n' or a blank can be it.
    FUZZ_CHECK(file.open_to_others == ((data[0] & 16) != 0));
    FUZZ_CHECK(!file.read_otherwise || (!expected.empty() && std::strchr("\r\n ", expected.back()) != nullptr));
    check_cookie(cookie, file, 1);
    return 0;
}
