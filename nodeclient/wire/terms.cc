// SPDX-License-Identifier: Apache-2.0
// Judging and printing terms that arrive from a node.
#include <climits>
#include <cstring>
#include <vector>

#include "wire.h"

namespace {

const char ATOM_TAGS[] = {ERL_ATOM_EXT, ERL_SMALL_ATOM_EXT, ERL_ATOM_UTF8_EXT, ERL_SMALL_ATOM_UTF8_EXT, 0};
const char PID_TAGS[] = {ERL_PID_EXT, ERL_NEW_PID_EXT, 0};
const char INTEGER_TAGS[] = {ERL_SMALL_INTEGER_EXT, ERL_INTEGER_EXT, 0};

// A big-endian count of the external format, or -1 when its bytes are not all before end.
long count_at(const char *buf, long at, int bytes, long end)
{
    if (at < 0 || at + bytes > end)
        return -1;
    long value = 0;
    for (int i = 0; i < bytes; i++)
        value = (value << 8) | static_cast<unsigned char>(buf[at + i]);
    return value;
}

long leaf_end(const char *buf, long i, long end);

// The end of the leaf at i when its tag is one of tags, else -1.
long leaf_of(const char *buf, long i, long end, const char *tags)
{
    if (i < 0 || i >= end || buf[i] == 0 || std::strchr(tags, buf[i]) == nullptr)
        return -1;
    return leaf_end(buf, i, end);
}

// Adds to the end of a leaf's node atom (or other part) the bytes that follow it.
long plus(long part_end, long bytes)
{
    return part_end < 0 ? -1 : part_end + bytes;
}

// The end that the lengths of the leaf at i (a term holding no other term but
// atoms and integers) give, or -1; it may lie past end, which the caller checks.
long leaf_end(const char *buf, long i, long end)
{
    long n;
    switch (buf[i]) {
    case ERL_SMALL_INTEGER_EXT: return i + 2;
    case ERL_INTEGER_EXT: return i + 5;
    case NEW_FLOAT_EXT: return i + 9;
    case ERL_FLOAT_EXT:  // ei reads its text with sscanf, which must stop inside the 31 bytes
        return i + 32 <= end && std::memchr(buf + i + 1, 0, 31) != nullptr ? i + 32 : -1;
    case ERL_ATOM_EXT:
    case ERL_ATOM_UTF8_EXT: return plus(count_at(buf, i + 1, 2, end), i + 3);
    case ERL_SMALL_ATOM_EXT:
    case ERL_SMALL_ATOM_UTF8_EXT: return plus(count_at(buf, i + 1, 1, end), i + 2);
    case ERL_PID_EXT: return plus(leaf_of(buf, i + 1, end, ATOM_TAGS), 9);
    case ERL_NEW_PID_EXT: return plus(leaf_of(buf, i + 1, end, ATOM_TAGS), 12);
    case ERL_PORT_EXT: return plus(leaf_of(buf, i + 1, end, ATOM_TAGS), 5);
    case ERL_NEW_PORT_EXT: return plus(leaf_of(buf, i + 1, end, ATOM_TAGS), 8);
    case ERL_V4_PORT_EXT: return plus(leaf_of(buf, i + 1, end, ATOM_TAGS), 12);
    case ERL_REFERENCE_EXT: return plus(leaf_of(buf, i + 1, end, ATOM_TAGS), 5);
    case ERL_NEW_REFERENCE_EXT:
    case ERL_NEWER_REFERENCE_EXT:
        n = count_at(buf, i + 1, 2, end);
        if (n < 0 || n > 5)  // an erlang_ref holds five words
            return -1;
        return plus(leaf_of(buf, i + 3, end, ATOM_TAGS),
                    (buf[i] == ERL_NEW_REFERENCE_EXT ? 1 : 4) + 4 * n);
    case ERL_NIL_EXT: return i + 1;
    case ERL_STRING_EXT: return plus(count_at(buf, i + 1, 2, end), i + 3);
    case ERL_BINARY_EXT: return plus(count_at(buf, i + 1, 4, end), i + 5);
    case ERL_BIT_BINARY_EXT: return plus(count_at(buf, i + 1, 4, end), i + 6);
    case ERL_SMALL_BIG_EXT: return plus(count_at(buf, i + 1, 1, end), i + 3);
    case ERL_LARGE_BIG_EXT: return plus(count_at(buf, i + 1, 4, end), i + 6);
    case ERL_EXPORT_EXT:
        return leaf_of(buf, leaf_of(buf, leaf_of(buf, i + 1, end, ATOM_TAGS), end, ATOM_TAGS), end,
                       INTEGER_TAGS);
    default:  // also the old fun format, which ei skips recursively
        return -1;
    }
}

// Where a fun's free variables, the terms it holds, must end.
struct open_fun {
    size_t depth;  // its place among the open terms
    long start, end;
};

// A whole fun ends where its size says and where ei's own decoding ends.
bool fun_ends_at(const char *buf, const open_fun &fun, long i)
{
    int index = static_cast<int>(fun.start);
    return i == fun.end && ei_skip_term(buf, &index) == 0 && index == i;
}

}  // namespace

// Iterative, so that deeply nested terms cannot exhaust the stack.
int term_end(const char *buf, int index, int end)
{
    std::vector<int> left;  // per open term: the terms it still holds
    std::vector<open_fun> funs;
    long i = index;
    for (;;) {
        if (i < 0 || i >= end)
            return -1;
        long count = 0, next;  // a term's inner terms and where they start
        switch (buf[i]) {
        case ERL_SMALL_TUPLE_EXT: count = count_at(buf, i + 1, 1, end); next = i + 2; break;
        case ERL_LARGE_TUPLE_EXT: count = count_at(buf, i + 1, 4, end); next = i + 5; break;
        case ERL_MAP_EXT: count = 2 * count_at(buf, i + 1, 4, end); next = i + 5; break;
        case ERL_LIST_EXT:  // the elements, then the tail
            count = count_at(buf, i + 1, 4, end);
            count = count < 0 ? -1 : count + 1;
            next = i + 5;
            break;
        case ERL_NEW_FUN_EXT: {
            // size 4, arity 1, md5 16, index 4, free variables 4, then module, two integers, pid
            long size = count_at(buf, i + 1, 4, end);
            count = count_at(buf, i + 26, 4, end);
            next = leaf_of(buf, i + 30, end, ATOM_TAGS);
            next = leaf_of(buf, leaf_of(buf, next, end, INTEGER_TAGS), end, INTEGER_TAGS);
            next = leaf_of(buf, next, end, PID_TAGS);
            if (size < 0)
                return -1;
            funs.push_back({left.size(), i, i + 1 + size});
            break;
        }
        default: {
            next = leaf_end(buf, i, end);
            int confirmed = static_cast<int>(i);  // ei must read the leaf as far as its lengths say
            if (next < 0 || next > end || ei_skip_term(buf, &confirmed) < 0 || confirmed != next)
                return -1;
        }
        }
        if (count < 0 || next < 0 || next > end || count > end - next)  // each term takes a byte
            return -1;
        i = next;
        if (count > 0) {
            left.push_back(static_cast<int>(count));
            continue;
        }
        // A term is complete at i: so is every open term that it fills up.
        for (;;) {
            if (!funs.empty() && funs.back().depth == left.size()) {
                if (!fun_ends_at(buf, funs.back(), i))
                    return -1;
                funs.pop_back();
            }
            if (left.empty())
                return static_cast<int>(i);
            if (--left.back() > 0)
                break;
            left.pop_back();
        }
    }
}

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

int tuple_element(const char *buf, int *index, int n)
{
    int arity;
    if (ei_decode_tuple_header(buf, index, &arity) < 0 || arity < n)
        return -1;
    for (int i = 1; i < n; i++) {
        // Terms from a node are checked whole on arrival (message_term), so their lengths hold.
        *index = term_end(buf, *index, INT_MAX);
        if (*index < 0)
            return -1;
    }
    return 0;
}

// Appends the bytes of a string or binary at *index; no zero byte allowed.
static int append_bytes(const char *buf, int *index, int type, int size, std::string *out)
{
    size_t at = out->size();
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
    if (rc < 0 || std::memchr(out->data() + at, '\0', static_cast<size_t>(size)) != nullptr)
        return -1;
    return 0;
}

// Iterative, so that deeply nested lists cannot exhaust the stack.
int iolist_to_string(const char *buf, int *index, std::string *out)
{
    out->clear();
    std::vector<int> left;  // per open list: elements still to read, then its tail
    int idx = *index;
    do {
        bool tail = !left.empty() && left.back() == 1;
        int type, size;
        if (ei_get_type(buf, &idx, &type, &size) < 0)
            return -1;
        switch (type) {
        case ERL_SMALL_INTEGER_EXT:
        case ERL_INTEGER_EXT: {
            long value;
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
            if (type == ERL_LIST_EXT) {  // even without elements it has a tail
                if (tail)  // [a | [b]] written out: the tail list continues this one
                    left.back() = arity + 1;
                else {
                    if (!left.empty())
                        left.back()--;
                    left.push_back(arity + 1);
                }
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

namespace {

// ei_print_term's rendering of funs, without the copy of the free variables that it keeps.
int print_fun(FILE *stream, const char *buf, int *index)
{
    erlang_fun fun;
    if (ei_decode_fun(buf, index, &fun) < 0)
        return -1;
    if (fun.type == erlang_fun::EI_FUN_EXPORT)
        std::fprintf(stream, "fun %s:%s/%ld", fun.module, fun.u.exprt.func, fun.arity);
    else
        std::fprintf(stream, "#Fun{%s.%ld.%lu}", fun.module, fun.u.closure.index,
                     static_cast<unsigned long>(fun.u.closure.uniq));
    free_fun(&fun);
    return 0;
}

}  // namespace

// ei_print_term's text, but tuples, lists and maps are opened on the heap: its
// recursion exhausts the stack within a few thousand levels. Leaves are ei's own.
int print_term(FILE *stream, const char *buf, int index)
{
    struct open_term {
        char tag;
        int count;  // terms inside, a list's tail apart
        int done;   // terms begun; a list's count + 1 once its tail is
    };
    std::vector<open_term> open;
    for (;;) {
        char tag = buf[index];
        int n, rc;
        const char *opening = nullptr;
        switch (tag) {
        case ERL_SMALL_TUPLE_EXT:
        case ERL_LARGE_TUPLE_EXT:
            rc = ei_decode_tuple_header(buf, &index, &n);
            opening = "{";
            break;
        case ERL_LIST_EXT:
            rc = ei_decode_list_header(buf, &index, &n);
            opening = "[";
            break;
        case ERL_MAP_EXT:
            rc = ei_decode_map_header(buf, &index, &n);
            n *= 2;  // keys and values
            opening = "#{";
            break;
        case ERL_NEW_FUN_EXT:
        case ERL_EXPORT_EXT:
            rc = print_fun(stream, buf, &index);
            break;
        default:
            rc = ei_print_term(stream, buf, &index);
        }
        if (rc < 0)
            return -1;
        if (opening != nullptr) {
            std::fputs(opening, stream);
            open.push_back({tag, n, 0});
        }
        // Print what goes before the next term, closing what is complete.
        for (;;) {
            if (open.empty())
                return 0;
            open_term &t = open.back();
            if (t.done < t.count) {
                if (t.done > 0)
                    std::fputs(t.tag == ERL_MAP_EXT && t.done % 2 == 1 ? " => " : ", ", stream);
                t.done++;
                break;
            }
            if (t.tag == ERL_LIST_EXT && t.done == t.count) {
                if (buf[index] != ERL_NIL_EXT) {
                    std::fputs(" | ", stream);
                    t.done++;
                    break;
                }
                index++;  // the [] that ends a proper list
            }
            std::fputs(t.tag == ERL_LIST_EXT ? "]" : "}", stream);
            open.pop_back();
        }
    }
}

int encode_atom(ei_x_buff *x, const char *name)
{
    return ei_x_encode_atom(x, name) < 0 ? -1 : 0;
}

bool carries_term(const erlang_msg *msg)
{
    switch (msg->msgtype) {
    case ERL_SEND:
    case ERL_REG_SEND:
    case ERL_EXIT:
    case ERL_EXIT2:
        return true;
    default:
        return false;
    }
}

int message_term(const erlang_msg *msg, const ei_x_buff *buf, int *index)
{
    if (!carries_term(msg))
        return -1;
    *index = 0;
    int version;
    // An exit reason arrives without the version byte that a sent term carries.
    if (buf->index > 0 && static_cast<unsigned char>(buf->buff[0]) == VERSION_MAGIC)
        ei_decode_version(buf->buff, index, &version);
    // ei's decoders trust the lengths inside a term: they must hold before any of them runs.
    return term_end(buf->buff, *index, buf->index) == buf->index ? 0 : -1;
}

std::string escaped(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}
