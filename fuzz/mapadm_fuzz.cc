// SPDX-License-Identifier: Apache-2.0
// mapadm's judging: a message of a status or help series (choice 0), of a
// listing (1), and the reply of call_expect_prefixed (2).
#include "message.h"
#include "replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_message m(data, size);
    int status;
    switch (m.choice % 3) {
    case 0:
        status = series_message(&m.msg, &m.x);
        FUZZ_CHECK(status == SERIES_NEXT || status == 0 || status == 1);
        break;
    case 1:
        status = dump_message(&m.msg, &m.x, null_stream());
        FUZZ_CHECK(status == SERIES_NEXT || status == 0 || status == 1);
        break;
    default:
        status = judge_reply("mapadm: ", &m.msg, &m.x, "ok");
        FUZZ_CHECK(status == REPLY_OK || status == REPLY_BAD_TYPE || status == REPLY_MISMATCH ||
                   status == REPLY_NOT_TEXT);
    }
    return 0;
}
