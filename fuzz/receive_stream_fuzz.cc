// SPDX-License-Identifier: Apache-2.0
// receive_stream's judging of one message, before (choice even) or after (odd)
// a sender was announced.
#include "message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_message m(data, size);
    erlang_pid sender{};
    const char *chunk = nullptr;
    int length = -1;
    // Odd choices judge the message as if a sender had already been announced.
    bool have_sender = m.choice % 2 == 1;
    switch (stream_message(&m.msg, &m.x, have_sender, &sender, &chunk, &length)) {
    case STREAM_CHUNK:
        // A chunk is allowed only after a sender, and it must lie wholly inside the message
        // buffer; writing it out reads every byte.
        FUZZ_CHECK(have_sender && length >= 0 && chunk >= m.x.buff &&
                   chunk + length <= m.x.buff + m.x.index);
        std::fwrite(chunk, 1, static_cast<size_t>(length), null_stream());
        break;
    case STREAM_DONE:
        // The end of a stream may come only from an announced sender.
        FUZZ_CHECK(have_sender);
        break;
    case STREAM_IGNORE:
    case STREAM_ANNOUNCED:
    case STREAM_CLOSED:
    case STREAM_FAILED:
        break;
    default:
        // Any action outside the known set aborts.
        FUZZ_CHECK(!"an action receive_stream does not know");
    }
    return 0;
}
