// SPDX-License-Identifier: Apache-2.0
// A fuzz input as one received message: the low three bits of the first byte
// pick its kind (ERL_LINK 1 to ERL_EXIT2 8), the other five a target's own
// choice; the remaining bytes are the message buffer, held at their exact size
// so that a read past them is a finding.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "judging.h"

struct fuzz_message {
    erlang_msg msg{};
    ei_x_buff x{};
    int choice = 0;
    std::unique_ptr<char[]> bytes;

    fuzz_message(const uint8_t *data, size_t size)
    {
        if (size > 0) {
            msg.msgtype = ERL_LINK + (data[0] & 7);
            choice = data[0] >> 3;
            data++;
            size--;
        }
        bytes = std::make_unique<char[]>(size);
        std::memcpy(bytes.get(), data, size);
        x.buff = bytes.get();
        x.buffsz = x.index = static_cast<int>(size);
    }
};

// Ends the run as a finding when a judge broke its own contract.
#define FUZZ_CHECK(condition)                                                  \
    do {                                                                       \
        if (!(condition)) {                                                    \
            std::fprintf(stderr, "fuzz check failed: %s\n", #condition);       \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

// A sink for what the judges write: every byte written is still read.
inline FILE *null_stream()
{
    static FILE *stream = std::fopen("/dev/null", "w");
    return stream;
}
