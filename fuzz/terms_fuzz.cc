// SPDX-License-Identifier: Apache-2.0
// The library's term primitives on any message: the check of a whole term,
// io-list flattening, element access, and printing, which must write what
// ei_print_term writes wherever that can run.
#include <string>

#include "message.h"

namespace {

// The text a printer wrote for the term at index, and its result.
template <typename Printer>
std::string printed(Printer print, int *rc)
{
    char *text = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&text, &length);
    *rc = print(stream);
    std::fclose(stream);
    std::string out(text, length);
    std::free(text);
    return out;
}

// ei_print_term recurses: only terms this short are too shallow to exhaust the stack.
enum { EI_PRINT_MAX_INPUT = 2048 };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_message m(data, size);
    const char *buf = m.x.buff;
    int index;
    if (message_term(&m.msg, &m.x, &index) < 0)
        return 0;
    FUZZ_CHECK(term_end(buf, index, m.x.index) == m.x.index);

    std::string text;
    int after = index;
    if (iolist_to_string(buf, &after, &text) == 0) {
        FUZZ_CHECK(after == m.x.index);
        FUZZ_CHECK(text.find('\0') == std::string::npos);
    }
    std::string atom;
    atom_text(buf, index, &atom);
    for (int n = 1; n <= 3; n++) {
        int element = index;
        if (tuple_element(buf, &element, n) == 0)
            FUZZ_CHECK(element < m.x.index && term_end(buf, element, m.x.index) > element);
    }

    int ours_rc;
    std::string ours = printed([&](FILE *s) { return print_term(s, buf, index); }, &ours_rc);
    if (size <= EI_PRINT_MAX_INPUT) {
        int ei_rc, ei_index = index;
        std::string theirs = printed([&](FILE *s) { return ei_print_term(s, buf, &ei_index); }, &ei_rc);
        if (ours != theirs || (ours_rc < 0) != (ei_rc < 0)) {
            std::fprintf(stderr, "print_term: %d \"%s\"\nei_print_term: %d \"%s\"\n", ours_rc,
                         ours.c_str(), ei_rc, theirs.c_str());
            std::abort();
        }
    }
    return 0;
}
