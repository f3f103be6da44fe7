// SPDX-License-Identifier: Apache-2.0
// send_file's judging: the call reply that names the receiver (choice 0), and
// the answer to a data chunk (1) or to eof (2).
#include "message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_message m(data, size);
    switch (m.choice % 3) {
    case 0: {
        erlang_pid receiver;
        bool receiver_is_pid = false;
        term_buf result;
        if (upload_reply(&m.msg, &m.x, &receiver, &receiver_is_pid, &result) == 0) {
            FUZZ_CHECK(term_end(result.x.buff, 0, result.x.index) == result.x.index);
            print_term(null_stream(), result.x.buff, 0);  // as the tools show a Result that is no text
        }
        break;
    }
    default: {
        bool after_eof = m.choice % 3 == 2;
        int rc = upload_ack(&m.msg, &m.x, after_eof);
        FUZZ_CHECK(rc == 0 || rc == -1 || (rc == 1 && after_eof));
    }
    }
    return 0;
}
