// SPDX-License-Identifier: Apache-2.0
// The option scanner on any argument vector: the input's first byte picks a
// tool's option string (and bit 7 whether the scanner prints its own
// diagnostics), the rest split at zero bytes is argv. The scanner runs inside
// a tool's frame, as in a tool, so its diagnostics take the frame's way out.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame.h"
#include "message.h"

namespace {

const char *const OPTION_STRINGS[] = {"He:shuivlLI", "lfdsnb:e:r:i:t:v", "va:r:", "ifskvg:p:d:", ":a:b-"};

void print_usage(FILE *stream)
{
    std::fputs("Usage: options_fuzz\n", stream);
}

// The last vector: a scan that ended at a '-' inside a group of options
// leaves the scanner there, which a tool never resumes; the next scan first
// takes the scanner to the end of it.
std::vector<std::string> kept{"tool"};
std::vector<char *> kept_argv{&kept[0][0], nullptr};

void finish_last_scan()
{
    size_t longest = 0;
    for (auto &a : kept)
        longest = std::max(longest, a.size());
    int argc = static_cast<int>(kept.size());
    opt_err = 0;
    for (size_t i = 0; i <= longest + 1; i++) {
        opt_index = argc;
        scan_option(argc, kept_argv.data(), "");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char name[] = "options_fuzz";
    static char *argv[] = {name, nullptr};
    // No cookie read, no interrupts caught, no node: only the scanner is under test.
    static const tool_frame frame = {"options_fuzz", print_usage, nullptr, UNREACHABLE_LINE, COOKIE_WHEN_CONNECTING};
    tool_start(frame, 1, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *option_string = OPTION_STRINGS[(data[0] & 0x7f) % 5];
    std::vector<std::string> args{"tool"};
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    for (size_t at = 0; at <= text.size() && args.size() < 64;) {
        size_t end = std::min(text.find('\0', at), text.size());
        args.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    finish_last_scan();
    opt_index = 1;
    opt_err = data[0] >> 7;
    int calls = 0;
    for (int c; (c = scan_option(argc, argv.data(), option_string)) != -1;) {
        FUZZ_CHECK(++calls <= 4096 && opt_index <= argc);
        if (c == '?' || c == ':')
            continue;
        const char *spec = std::strchr(option_string, c);
        FUZZ_CHECK(c != ':' && spec != nullptr);
        if (spec[1] == ':')
            FUZZ_CHECK(opt_arg != nullptr);
    }
    FUZZ_CHECK(opt_index >= 1 && opt_index <= argc);
    FUZZ_CHECK(output_check() == 0);
    kept = std::move(args);
    kept_argv = std::move(argv);
    return 0;
}
