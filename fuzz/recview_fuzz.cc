// SPDX-License-Identifier: Apache-2.0
// recview's judging of the replies of oam:list_logs (choice even) and
// oam:mk_log_search (odd), taken from the message as erl_rpc takes them.
#include "message.h"
#include "replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_message m(data, size);
    term_buf reply;
    if (rpc_reply(&m.msg, &m.x, &reply) < 0)
        return 0;
    if (m.choice % 2 == 0) {
        print_log_list(reply, "alpha@host", 1);
        return 0;
    }
    term_buf spec;
    if (take_search_spec(reply, "traffic", &spec) == 0)
        FUZZ_CHECK(term_end(spec.x.buff, 0, spec.x.index) == spec.x.index);
    return 0;
}
