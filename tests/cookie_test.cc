#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "frame.h"

namespace {

struct cookie_case {
    const char *name;
    std::string content;  // file content; "" with no_file: no file at all
    bool no_file;
    const char *expect;   // nullptr: read_cookie gives none
};

TEST(ReadCookie, Cases)
{
    std::string long2000(2000, 'k');
    const cookie_case cases[] = {
        {"plain", "secret", false, "secret"},
        {"trailing newline", "secret\n", false, "secret"},
        {"two newlines", "secret\n\n", false, "secret\n"},
        {"carriage return", "secret\r\n", false, "secret\r"},
        {"empty", "", false, ""},
        {"lone newline", "\n", false, ""},
        {"2000 bytes", long2000, false, nullptr},  // checked below: first 1024
        {"missing", "", true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string home = temp_path("home");
        mkdir(home.c_str(), 0700);
        if (!c.no_file)
            write_file(home + "/.erlang.cookie", c.content);
        setenv("HOME", home.c_str(), 1);
        const char *got = read_cookie();
        if (c.content.size() == 2000) {
            ASSERT_NE(nullptr, got);
            EXPECT_EQ(std::string(1024, 'k'), got);
        } else if (c.expect == nullptr) {
            EXPECT_EQ(nullptr, got);
        } else {
            ASSERT_NE(nullptr, got);
            EXPECT_EQ(std::string(c.expect), got);
        }
    }
}

TEST(ReadCookie, HomeUnsetOrTooLong)
{
    unsetenv("HOME");
    EXPECT_EQ(nullptr, read_cookie());
    // 1008 characters still fit the path buffer, 1009 do not.
    std::string base = temp_path("h");
    std::string home = base;
    mkdir(base.c_str(), 0700);
    while (home.size() < 1008) {
        std::string part(std::min<size_t>(200, 1008 - home.size() - 1), 'd');
        home += "/" + part;
        mkdir(home.c_str(), 0700);
    }
    ASSERT_EQ(1008u, home.size());
    write_file(home + "/.erlang.cookie", "deep\n");
    setenv("HOME", home.c_str(), 1);
    ASSERT_NE(nullptr, read_cookie());
    EXPECT_STREQ("deep", read_cookie());
    std::string longer = home + "/";
    setenv("HOME", longer.c_str(), 1);  // 1009 characters
    EXPECT_EQ(nullptr, read_cookie());
}

TEST(ReadCookie, UnreadableFileOrDirectory)
{
    std::string home = temp_path("home");
    mkdir(home.c_str(), 0700);
    mkdir((home + "/.erlang.cookie").c_str(), 0700);  // a directory: the read fails
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(nullptr, read_cookie());
}

}  // namespace
