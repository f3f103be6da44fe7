// SPDX-License-Identifier: Apache-2.0
// mapadm's judging of the messages of a reply series, apart from the receiving.
#include "replies.h"

namespace {

// The index of a series message's term (0), SERIES_NEXT for a link, or 1 for
// a message that ends the run.
int series_term(const erlang_msg *msg, const ei_x_buff *buf, int *index)
{
    // A link message carries no term to judge, so the series keeps waiting instead of ending.
    if (msg->msgtype == ERL_LINK)
        return SERIES_NEXT;
    // An exit message means the connection to the node ended: it is reported and the run ends with
    // status 1.
    if (msg->msgtype == ERL_EXIT) {
        print_node_closed();
        return 1;
    }
    // Only a send whose term message_term can locate goes on. Status 0 then tells the caller that
    // index points at that term.
    if (msg->msgtype != ERL_SEND || message_term(msg, buf, index) < 0)
        return 1;
    return 0;
}

}  // namespace

// The decoded name is thrown away. Only whether atom_text succeeds matters.
bool is_atom(const char *buf, int index)
{
    std::string name;
    return atom_text(buf, index, &name) == 0;
}

int series_message(const erlang_msg *msg, const ei_x_buff *buf)
{
    int index, rc = series_term(msg, buf, &index);
    // SERIES_NEXT and 1 pass straight through. index is set only when rc is 0.
    if (rc != 0)
        return rc;
    if (is_atom(buf->buff, index))
        return 0;
    std::string text;
    // A term that is neither an atom nor an iolist prints an empty line and ends the run with 1.
    if (iolist_to_string(buf->buff, &index, &text) < 0) {
        std::fputs("\n", stdout);
        return 1;
    }
    std::printf("%s\n", text.c_str());
    return SERIES_NEXT;
}

int dump_message(const erlang_msg *msg, const ei_x_buff *buf, FILE *out)
{
    int index, rc = series_term(msg, buf, &index);
    if (rc != 0)
        return rc;
    const char *bytes;
    unsigned int bit_offset;
    size_t bits;
    // Only whole bytes are written: a 20-bit bitstring gives bits / 8 = 2 bytes, and its last 4
    // bits are dropped.
    if (term_type(buf->buff, index) == ERL_BINARY_EXT &&
        ei_decode_bitstring(buf->buff, &index, &bytes, &bit_offset, &bits) == 0) {
        std::fwrite(bytes, 1, bits / 8, out);
        std::fputc('\n', out);
        return SERIES_NEXT;
    }
    if (is_atom(buf->buff, index))
        return 0;
    // first and second are separate copies of index, so each tuple_element lookup starts from the
    // message's term.
    int first = index;
    std::string name;
    if (tuple_element(buf->buff, &first, 1) == 0 && atom_text(buf->buff, first, &name) == 0 &&
        name == "error") {
        std::string text;
        int second = index;
        if (tuple_element(buf->buff, &second, 2) == 0 && iolist_to_string(buf->buff, &second, &text) == 0) {
            std::fprintf(stderr, "mapadm: Error: %s\n", text.c_str());
            return 1;
        }
        // An error tuple whose second element is not text still ends the run with 1, after an
        // empty line.
        std::fputs("\n", stdout);
        return 1;
    }
    // Any other term is reported as if the node had closed.
    print_node_closed();
    return 1;
}
