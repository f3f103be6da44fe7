// Judging and printing terms that arrive from a node.
#include <cstring>
#include <vector>

#include "nodeclient.h"

// Reads terms in the external format that arrive from a node: the type at a position, whether it
// is a list, an atom's text, the position of a tuple's element, an iolist flattened into a string,
// and printing. Functions given the index by value leave the caller's position alone, while those
// given a pointer advance it, and iolist_to_string writes it back only on success.
int term_type(const char *buf, int index)
{
    int type, size;
    if (ei_get_type(buf, &index, &type, &size) < 0)
        return -1;
    return type;
}

bool is_list(const char *buf, int index)
{
    int t = term_type(buf, index);
    return t == ERL_LIST_EXT || t == ERL_NIL_EXT || t == ERL_STRING_EXT;
}

int atom_text(const char *buf, int index, std::string *out)
{
    char atom[MAXATOMLEN_UTF8];
    if (ei_decode_atom(buf, &index, atom) < 0)
        return -1;
    out->assign(atom);
    return 0;
}

// Leaves *index on the nth element, counting from 1, by skipping the n - 1 before it; a tuple with
// fewer than n elements fails.
int tuple_element(const char *buf, int *index, int n)
{
    int arity;
    if (ei_decode_tuple_header(buf, index, &arity) < 0 || arity < n)
        return -1;
    for (int i = 1; i < n; i++)
        if (ei_skip_term(buf, index) < 0)
            return -1;
    return 0;
}

// Appends the bytes of a string or binary at *index; no zero byte allowed.
static int append_bytes(const char *buf, int *index, int type, int size, std::string *out)
{
    size_t at = out->size();
    // One byte more than the term's size, because ei_decode_string writes a terminating zero; the
    // next resize takes it off again.
    out->resize(at + static_cast<size_t>(size) + 1);
    char *dst = &(*out)[at];
    int rc;
    if (type == ERL_STRING_EXT) {
        rc = ei_decode_string(buf, index, dst);
    } else {
        long len;
        rc = ei_decode_binary(buf, index, dst, &len);
    }
    out->resize(at + static_cast<size_t>(size));
    // An embedded zero byte fails the whole conversion.
    if (rc < 0 || std::memchr(out->data() + at, '\0', static_cast<size_t>(size)) != nullptr)
        return -1;
    return 0;
}

// Iterative, so that deeply nested lists cannot exhaust the stack.
int iolist_to_string(const char *buf, int *index, std::string *out)
{
    out->clear();
    // An entry of arity + 1 counts the list's elements and then its tail; when it reaches 1, the
    // term being read is the tail.
    std::vector<int> left;  // per open list: elements still to read, then its tail
    int idx = *index;
    // A do-while, so that a lone binary or string at the top level takes one pass and ends with no
    // list open.
    do {
        bool tail = !left.empty() && left.back() == 1;
        int type, size;
        if (ei_get_type(buf, &idx, &type, &size) < 0)
            return -1;
        switch (type) {
        case ERL_SMALL_INTEGER_EXT:
        case ERL_INTEGER_EXT: {
            long value;
            // Integers count only as list elements: one at the top level, one as a tail, or one
            // outside 1..255 fails.
            if (left.empty() || tail || ei_decode_long(buf, &idx, &value) < 0 || value <= 0 ||
                value > 255)
                return -1;
            out->push_back(static_cast<char>(value));
            break;
        }
        case ERL_STRING_EXT:
        case ERL_BINARY_EXT:
            if (append_bytes(buf, &idx, type, size, out) < 0)
                return -1;
            break;
        case ERL_NIL_EXT:
        case ERL_LIST_EXT: {
            int arity;
            if (ei_decode_list_header(buf, &idx, &arity) < 0)
                return -1;
            if (arity > 0) {
                // Tracing [1,2]: the header pushes 3, each integer brings it down to 2 and then 1,
                // the nil tail brings it to 0, and the entry is popped.
                if (tail)  // [a | [b]] written out: the tail list continues this one
                    left.back() = arity + 1;
                else {
                    // A nested list uses up one element of the list that holds it.
                    if (!left.empty())
                        left.back()--;
                    left.push_back(arity + 1);
                }
                // The new list's own elements come next, so the decrement below is skipped.
                continue;
            }
            break;
        }
        default:
            return -1;
        }
        if (!left.empty())
            left.back()--;
        while (!left.empty() && left.back() == 0)
            left.pop_back();
    } while (!left.empty());
    *index = idx;
    return 0;
}

int print_term(FILE *stream, const char *buf, int index)
{
    return ei_print_term(stream, buf, &index) < 0 ? -1 : 0;
}
