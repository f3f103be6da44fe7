// SPDX-License-Identifier: Apache-2.0
// The file primitives the uploads read through.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "frame.h"

namespace {

// A read open of a missing path returns -1 and, unlike an open with FILE_CREATE, leaves no file
// behind; access then fails with the path still absent.
TEST(FileOpen, ReadOfMissingFileCreatesNothing)
{
    std::string path = temp_path("missing");
    EXPECT_EQ(-1, file_open(path.c_str(), FILE_READ));
    EXPECT_NE(0, access(path.c_str(), F_OK));
}

// With umask 022 the expected mode is 0744 & ~022 = 0744, since 0744 has no group or other write
// bits to clear; the old umask comes back right after the open.
TEST(FileOpen, CreateUsesMode744LessUmask)
{
    std::string path = temp_path("created");
    mode_t old = umask(022);
    int fd = file_open(path.c_str(), FILE_WRITE | FILE_CREATE);
    umask(old);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(3, file_write(fd, "abc", 3));
    EXPECT_EQ(0, file_close(fd));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0744, st.st_mode & 0777);
    fd = file_open(path.c_str(), FILE_READ);
    char buf[8];
    EXPECT_EQ(3, file_read(fd, buf, sizeof buf));
    // The first read returns the three written bytes; the second returns 0 at end of file.
    EXPECT_EQ(0, file_read(fd, buf, sizeof buf));
    EXPECT_EQ(-1, file_write(fd, "x", 1));  // opened for reading only
    file_close(fd);
}

}  // namespace
