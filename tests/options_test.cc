// SPDX-License-Identifier: Apache-2.0
// The option scanner the four tools share.
#include <gtest/gtest.h>

#include "harness.h"
#include "frame.h"

namespace {

// One scanner run. In options, a letter followed by ':' takes a value; a leading ':' makes a
// missing value come back as ':' instead of '?'. The rows show this still prints the message when
// err is set, while an illegal option then prints nothing.
struct scan_case {
    std::vector<std::string> args;  // argv, argv[0] included
    const char *options;
    int err;                        // opt_err
    const char *expect;             // results, space-separated; "end@N" is -1 with opt_index N
    const char *diagnostics;        // what the scanner printed on stderr
};

// Scans to the end: each row leaves the scanner idle for the next.
std::string scan_all(const scan_case &c)
{
    // scan_option receives an argv ending in nullptr, as main's would; the pointers point into the
    // row's strings, which outlive the scan.
    std::vector<char *> argv;
    for (const auto &a : c.args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The scanner keeps its position in these globals, so every row starts them fresh; opt_err
    // from the row decides whether messages are printed.
    opt_index = 1;
    opt_arg = nullptr;
    opt_char = 0;
    opt_err = c.err;
    std::string out;
    for (int r; (r = scan_option(static_cast<int>(c.args.size()), argv.data(), c.options)) != -1;) {
        // For '?' and ':' the offending letter comes from opt_char, so "-vx" prints "v ?x ".
        if (r == '?' || r == ':')
            out += std::string(1, static_cast<char>(r)) + static_cast<char>(opt_char) + " ";
        else if (opt_arg)
            out += std::string(1, static_cast<char>(r)) + "=" + opt_arg + " ";
        else
            out += std::string(1, static_cast<char>(r)) + " ";
    }
    // Example: {"t","-v","-a","f1","node"} gives "v a=f1 end@4", with index 4 at "node", the first
    // operand.
    return out + "end@" + std::to_string(opt_index);
}

TEST(ScanOption, Cases)
{
    static const scan_case cases[] = {
        {{"t", "-v", "-a", "f1", "node"}, "va:r:", 0, "v a=f1 end@4", ""},
        {{"t", "-vx"}, "va:", 0, "v ?x end@2", ""},
        {{"t", "-vx"}, "va:", 1, "v ?x end@2", "t: illegal option -- x\n"},
        {{"/usr/sbin/t", "-q"}, "v", 1, "?q end@2", "/usr/sbin/t: illegal option -- q\n"},
        {{"t", "-a"}, "va:", 0, "?a end@2", ""},
        {{"t", "-a"}, "va:", 1, "?a end@2", "t: option requires an argument -- a\n"},
        {{"t", "-a"}, ":va:", 1, ":a end@2", "t: option requires an argument -- a\n"},
        {{"t", "-x"}, ":va:", 1, "?x end@2", ""},
        {{"t", "-aFILE", "n"}, "va:", 0, "a=FILE end@2", ""},
        {{"t", "-a", "FILE", "n"}, "va:", 0, "a=FILE end@3", ""},
        {{"t", "-a", "-v"}, "va:", 0, "a=-v end@3", ""},
        {{"t", "-vaF"}, "va:", 0, "v a=F end@2", ""},
        {{"t", "--", "-v"}, "v", 0, "end@2", ""},
        {{"t", "--foo", "-v"}, "v", 0, "end@2", ""},
        {{"t", "-", "-v"}, "v", 0, "end@1", ""},
        {{"t", "-v", "-"}, "v", 0, "v end@2", ""},
        {{"t", "-v-", "x"}, "v", 0, "v end@1", ""},
        {{"t", "-:"}, "va:", 1, "?: end@2", "t: illegal option -- :\n"},
        {{"t", "node", "-v"}, "v", 0, "end@1", ""},
        {{"t"}, "v", 0, "end@1", ""},
        {{"t", "-vv", "-v", "n"}, "v", 0, "v v v end@3", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.options);
        // Messages are captured to compare them; they begin with argv[0] exactly as given, such as
        // "/usr/sbin/t".
        testing::internal::CaptureStderr();
        std::string got = scan_all(c);
        EXPECT_EQ(c.expect, got);
        EXPECT_EQ(c.diagnostics, testing::internal::GetCapturedStderr());
    }
}

}  // namespace
