// SPDX-License-Identifier: Apache-2.0
// The stream layer: files to a node (upload) and output from a node (download),
// over a link, in bounded buffers, with a progress line for an operator at a terminal.
// Errors: int results: send_file 0 or -1; receive_stream 0 or 1, the status
// its caller ends with, having printed the texts its comment names.
#pragma once

#include <cstdio>

#include "link.h"

// Uploads path to the receiver that module:function(args) links to Self.
// On success the call's Result is copied into result and 0 is returned; -1 otherwise.
int send_file(int fd, const char *module, const char *function, const ei_x_buff *args,
              const char *path, term_buf *result);
// Receives an announced stream of binaries into out. 0 after "done", else 1,
// with "Could not read data from the node", "The node closed the connection",
// "The connection crashed", "Could not send ack to the node" or the node's
// refusal on standard error. flush_flag: flush out after each chunk, before it
// is acknowledged (follow mode); a failed flush ends the reception with 1.
int receive_stream(int fd, FILE *out, int flush_flag = 0);
// "The node closed the connection": the sending process on the node ended (a
// download's, or a reply series').
void print_node_closed();

// A self-updating line on standard error while a transfer runs: bytes so far, the
// total when known, the rate; cleared when the meter goes. Drawn only in a tool,
// when standard error is a terminal and the bytes do not go to that terminal.
class progress_meter {
public:
    // total: the bytes to come, or -1 when unknown; out: where a download goes.
    explicit progress_meter(long long total, FILE *out = nullptr);
    ~progress_meter();
    progress_meter(const progress_meter &) = delete;
    progress_meter &operator=(const progress_meter &) = delete;
    void add(long long bytes);

private:
    bool on_;
    long long total_, done_ = 0;
    double start_, drawn_at_ = -1;
};
// Lets tool_start turn the meters on for this process.
void progress_enable(const char *tool);
// Takes a drawn line off the terminal, so that a message can take its place.
void progress_hide();
