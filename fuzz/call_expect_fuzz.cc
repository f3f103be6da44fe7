// SPDX-License-Identifier: Apache-2.0
// call_expect's judging of the message taken as the reply, and erl_rpc's.
#include "message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_message m(data, size);
    int code = judge_reply("", &m.msg, &m.x, "ok");
    FUZZ_CHECK(code == REPLY_OK || code == REPLY_BAD_TYPE || code == REPLY_MISMATCH ||
               code == REPLY_NOT_TEXT);
    term_buf reply;
    if (rpc_reply(&m.msg, &m.x, &reply) == 0)
        FUZZ_CHECK(term_end(reply.x.buff, 0, reply.x.index) == reply.x.index);
    return 0;
}
