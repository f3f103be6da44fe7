// SPDX-License-Identifier: Apache-2.0
// recview's judging of the node's replies to oam:list_logs and oam:mk_log_search.
#include "replies.h"

namespace {

// The reply as text on stream, or, when it has none, as an Erlang term and a newline.
void print_reply(FILE *stream, const term_buf &reply, const char *after_text)
{
    int index = 0;
    std::string text;
    if (iolist_to_string(reply.x.buff, &index, &text) == 0) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fputs(after_text, stream);
    } else {
        print_term(stream, reply.x.buff, 0);
        std::fputs("\n", stream);
    }
}

}  // namespace

bool is_badrpc(const term_buf &reply)
{
    int index = 0, arity;
    std::string first;
    return ei_decode_tuple_header(reply.x.buff, &index, &arity) == 0 && arity == 2 &&
           atom_text(reply.x.buff, index, &first) == 0 && first == "badrpc";
}

void print_log_list(const term_buf &reply, const char *node, int verbose_flag)
{
    if (term_type(reply.x.buff, 0) == ERL_NIL_EXT)
        verbose(verbose_flag, "%s: No log types found\n", node);
    else
        print_reply(stdout, reply, "");
}

int take_search_spec(const term_buf &reply, const char *log_type, term_buf *spec)
{
    if (is_list(reply.x.buff, 0)) {
        print_reply(stderr, reply, "\n");
        return 1;
    }
    int index = 0, arity;
    std::string head;
    if (ei_decode_tuple_header(reply.x.buff, &index, &arity) == 0 && arity >= 2 &&
        atom_text(reply.x.buff, index, &head) == 0 && head == "ok") {
        int start = term_end(reply.x.buff, index, reply.x.index);
        int end = term_end(reply.x.buff, start, reply.x.index);
        if (start >= 0 && end >= 0) {
            ei_x_append_buf(&spec->x, reply.x.buff + start, end - start);
            return 0;
        }
    }
    // Without a spec get_log could only fail: show what the node answered instead.
    print_term(stderr, reply.x.buff, 0);
    std::fputs("\n", stderr);
    std::fprintf(stderr, "Could not retreive log: %s\n", log_type);
    return 1;
}
