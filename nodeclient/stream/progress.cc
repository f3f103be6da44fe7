// SPDX-License-Identifier: Apache-2.0
// The progress line of long transfers, for an operator at a terminal. Scripts see
// nothing of it: it is drawn only when standard error is a terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "stream.h"

namespace {

const char *meter_tool;     // set by tool_start: the library's other users draw nothing
bool line_shown;
enum { REDRAW_MS = 200 };

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The same terminal: a download to it needs no meter, the bytes show themselves.
bool same_terminal(int fd, int other)
{
    struct stat a, b;
    return isatty(fd) && fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_rdev == b.st_rdev;
}

void put_size(char *out, size_t room, double bytes)
{
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    for (; bytes >= 1024 && u < 4; u++)
        bytes /= 1024;
    if (u == 0)
        std::snprintf(out, room, "%.0f B", bytes);
    else
        std::snprintf(out, room, "%.1f %s", bytes, units[u]);
}

// Straight to the descriptor: standard error's stream would take this line off again.
void put_line(const char *text, int length)
{
    if (length > 0 && write(STDERR_FILENO, text, static_cast<size_t>(length)) < 0) {
    }
}

}  // namespace

void progress_enable(const char *tool)
{
    meter_tool = tool;
}

void progress_hide()
{
    if (!line_shown)
        return;
    line_shown = false;
    put_line("\r\033[K", 4);
}

progress_meter::progress_meter(long long total, FILE *out)
    : total_(total), start_(now_seconds())
{
    int out_fd = out == nullptr ? -1 : out == stdout ? STDOUT_FILENO : fileno(out);
    on_ = meter_tool != nullptr && isatty(STDERR_FILENO) && !(out_fd >= 0 && same_terminal(out_fd, STDERR_FILENO));
}

progress_meter::~progress_meter()
{
    if (on_)
        progress_hide();
}

void progress_meter::add(long long bytes)
{
    if (!on_)
        return;
    done_ += bytes;
    double now = now_seconds();
    if (line_shown && (now - drawn_at_) * 1000 < REDRAW_MS)
        return;
    drawn_at_ = now;
    char done[32], total[32], speed[32], rate[40] = "";
    put_size(done, sizeof done, static_cast<double>(done_));
    double elapsed = now - start_;
    if (elapsed >= REDRAW_MS / 1000.0) {  // sooner, a rate says nothing
        put_size(speed, sizeof speed, static_cast<double>(done_) / elapsed);
        std::snprintf(rate, sizeof rate, ", %s/s", speed);
    }
    char line[160];
    int n;
    if (total_ >= 0) {
        put_size(total, sizeof total, static_cast<double>(total_));
        int percent = total_ > 0 ? static_cast<int>(done_ * 100 / total_) : 100;
        n = std::snprintf(line, sizeof line, "\r%s: %s of %s (%d%%)%s\033[K", meter_tool, done, total,
                          percent, rate);
    } else {
        n = std::snprintf(line, sizeof line, "\r%s: %s%s\033[K", meter_tool, done, rate);
    }
    put_line(line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
    line_shown = true;
}
