// SPDX-License-Identifier: Apache-2.0
// cfgpush's judging of the reply of oam:get_load_node, taken from the message
// as erl_rpc takes it.
#include "master.h"
#include "message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_message m(data, size);
    term_buf reply;
    if (rpc_reply(&m.msg, &m.x, &reply) < 0)
        return 0;
    const char *node = "alpha@host";
    std::string master;
    int rc = master_node(reply, node, &master);
    FUZZ_CHECK(rc == -1 || (rc == 0 && master == node) ||
               (rc == 1 && master != node && master != "undefined"));
    return 0;
}
