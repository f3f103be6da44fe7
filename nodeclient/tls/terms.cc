// SPDX-License-Identifier: Apache-2.0
// A recursive-descent reader of the Erlang term subset optfiles use; nesting
// is cut at MAX_DEPTH, so no file can exhaust the stack.
#include "terms.h"

#include <cstdio>

namespace {

// MAX_DEPTH bounds the recursion of value(), where the top-level term is depth 0. MAX_INTEGER caps
// an integer's magnitude before its sign is applied, so neither limit can be passed by nesting or
// by long digit runs.
enum { MAX_DEPTH = 32, MAX_INTEGER = 1000000000 };

// Every parsing method returns false on failure with error already set, and callers return at the
// first false. pos only moves forward over s, and line counts the newlines passed so far so that
// messages can name where parsing stopped.
struct reader {
    std::string_view s;
    size_t pos = 0;
    int line = 1;
    std::string error;

    bool fail(const std::string &why)
    {
        if (error.empty())
            error = "line " + std::to_string(line) + ": " + why;
        return false;
    }

    // A '%' comment runs up to, but not over, its newline, so the next pass of the loop still
    // counts that line.
    void skip_blank()
    {
        while (pos < s.size()) {
            char c = s[pos];
            if (c == '%') {
                while (pos < s.size() && s[pos] != '\n')
                    pos++;
            } else if (c == '\n') {
                line++;
                pos++;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                pos++;
            } else {
                break;
            }
        }
    }

    bool at_end() { return pos >= s.size(); }

    // Continues an unquoted atom after its lowercase first letter, so node@host or a_1 reads as
    // one atom.
    static bool is_name_char(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '@';
    }

    // Encodes a code point as UTF-8; e.g. 0xE9 is below 0x800, so it becomes 0xC0|(0xE9>>6)=0xC3
    // then 0x80|(0xE9&0x3F)=0xA9. The escapes keep c at most 0x10FFFF.
    static void put_utf8(std::string *out, unsigned long c)
    {
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    // Gives -1 for a byte that is not a hex digit; integer() extends this to letters g-z for bases
    // above 16.
    static int hex_value(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // One escape sequence after the backslash.
    bool escape(std::string *out)
    {
        if (at_end())
            return fail("unterminated quoted text");
        char c = s[pos++];
        switch (c) {
        case 'b': out->push_back('\b'); return true;
        case 'd': out->push_back('\x7f'); return true;
        case 'e': out->push_back('\x1b'); return true;
        case 'f': out->push_back('\f'); return true;
        case 'n': out->push_back('\n'); return true;
        case 'r': out->push_back('\r'); return true;
        case 's': out->push_back(' '); return true;
        case 't': out->push_back('\t'); return true;
        case 'v': out->push_back('\v'); return true;
        // \^X keeps the low five bits of X: \^a is 0x61&0x1F = 0x01.
        case '^':
            if (at_end())
                return fail("unterminated quoted text");
            out->push_back(static_cast<char>(s[pos++] & 0x1F));
            return true;
        case 'x': {
            unsigned long v = 0;
            // The braced form takes any number of digits but checks the range after each one, so v
            // cannot overflow; e.g. \x{1F600} gives four UTF-8 bytes, and \x{} fails.
            if (pos < s.size() && s[pos] == '{') {
                pos++;
                int digits = 0;
                for (; pos < s.size() && hex_value(s[pos]) >= 0; pos++, digits++) {
                    v = v * 16 + static_cast<unsigned long>(hex_value(s[pos]));
                    if (v > 0x10FFFF)
                        return fail("character code out of range");
                }
                if (digits == 0 || pos >= s.size() || s[pos] != '}')
                    return fail("bad \\x{...} escape");
                pos++;
            } else {
                // The unbraced form needs exactly two hex digits: \x41 is 'A', while \x4 followed
                // by a non-hex byte fails.
                for (int i = 0; i < 2; i++, pos++) {
                    if (pos >= s.size() || hex_value(s[pos]) < 0)
                        return fail("bad \\x escape");
                    v = v * 16 + static_cast<unsigned long>(hex_value(s[pos]));
                }
            }
            put_utf8(out, v);
            return true;
        }
        default:
            // Takes one to three octal digits: \101 is 65 ('A'), and \7 alone is 7. The largest,
            // \777 = 511, is written as two UTF-8 bytes.
            if (c >= '0' && c <= '7') {
                unsigned long v = static_cast<unsigned long>(c - '0');
                for (int i = 0; i < 2 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; i++)
                    v = v * 8 + static_cast<unsigned long>(s[pos++] - '0');
                put_utf8(out, v);
                return true;
            }
            // A backslash before a newline keeps the newline, so the newline is counted here, as
            // quoted() does for plain text.
            if (c == '\n')
                line++;
            out->push_back(c);  // \\, \", \' and any other character stand for themselves
            return true;
        }
    }

    // Called with pos on the opening quote. The text is appended to out without clearing it, which
    // lets string() and binary() join pieces. On success pos is just past the closing quote.
    bool quoted(char quote, std::string *out)
    {
        pos++;
        while (true) {
            if (at_end())
                return fail(quote == '"' ? "unterminated string" : "unterminated quoted atom");
            char c = s[pos++];
            if (c == quote)
                return true;
            if (c == '\\') {
                if (!escape(out))
                    return false;
                continue;
            }
            if (c == '\n')
                line++;
            out->push_back(c);
        }
    }

    // "a" "b" is one string, as the Erlang scanner reads it.
    bool string(std::string *out)
    {
        // Each piece is appended to the same out, and blanks and comments between pieces are
        // skipped: "a" % c\n "b" gives "ab". Trailing blanks are consumed as well.
        do {
            if (!quoted('"', out))
                return false;
            skip_blank();
        } while (pos < s.size() && s[pos] == '"');
        return true;
    }

    // Called on a digit, '-' or '+'. Blanks may follow the sign, and '_' is skipped anywhere after
    // the first digit. 16#ff switches to base 16 and yields 255. A '#' is taken only once, and
    // only while the prefix is 2 to 36; otherwise it ends the number.
    bool integer(term *t)
    {
        bool negative = false;
        if (s[pos] == '-' || s[pos] == '+') {
            negative = s[pos] == '-';
            pos++;
            skip_blank();
        }
        if (at_end() || s[pos] < '0' || s[pos] > '9')
            return fail("expected a number after the sign");
        long long v = 0;
        int base = 10;
        for (; pos < s.size(); pos++) {
            char c = s[pos];
            int d = hex_value(c);
            if (c == '_')
                continue;
            if (c == '#' && base == 10 && v >= 2 && v <= 36) {
                base = static_cast<int>(v);
                v = 0;
                continue;
            }
            // Letters past 'f' get digit values up to 35, so that base 36 works. A letter at or
            // above the base ends the number, e.g. 'a' in base 10.
            if (c >= 'g' && c <= 'z')
                d = c - 'a' + 10;
            if (c >= 'G' && c <= 'Z')
                d = c - 'A' + 10;
            if (d < 0 || d >= base)
                break;
            v = v * base + d;
            // The check runs after each digit, so v is at most 1000000000 before the next
            // multiplication and long long never overflows; -1000000000 is accepted.
            if (v > MAX_INTEGER)
                return fail("integer too large");
        }
        // 1.5 is refused, but a '.' not followed by a digit is left as the full stop that ends a
        // file's term.
        if (pos < s.size() && (s[pos] == '.' && pos + 1 < s.size() && s[pos + 1] >= '0' && s[pos + 1] <= '9'))
            return fail("floats are not supported");
        t->k = kind::integer;
        t->number = negative ? -v : v;
        return true;
    }

    // Called with pos on "<<". Strings add their bytes to text, and integers add one byte each:
    // <<"ab", 1>> gives "ab\x01". A segment must start with a digit or a quote, so signed segments
    // are refused.
    bool binary(term *t)
    {
        pos += 2;
        t->k = kind::binary;
        skip_blank();
        if (s.substr(pos, 2) == ">>") {
            pos += 2;
            return true;
        }
        while (true) {
            skip_blank();
            if (at_end())
                return fail("unterminated binary");
            if (s[pos] == '"') {
                if (!string(&t->text))
                    return false;
            } else if ((s[pos] >= '0' && s[pos] <= '9')) {
                term n;
                if (!integer(&n))
                    return false;
                if (n.number > 255)
                    return fail("binary segment out of range");
                t->text.push_back(static_cast<char>(n.number));
            } else {
                return fail("only strings and bytes are supported in binaries");
            }
            skip_blank();
            if (s.substr(pos, 2) == ">>") {
                pos += 2;
                return true;
            }
            if (at_end() || s[pos] != ',')
                return fail("expected ',' or '>>' in binary");
            pos++;
        }
    }

    // Elements up to close: "[a, b]" or "{a, b}".
    bool sequence(term *t, char close, int depth)
    {
        pos++;
        skip_blank();
        if (pos < s.size() && s[pos] == close) {
            pos++;
            return true;
        }
        while (true) {
            term item;
            if (!value(&item, depth + 1))
                return false;
            t->items.push_back(std::move(item));
            skip_blank();
            if (at_end())
                return fail(std::string("missing '") + close + "'");
            char c = s[pos];
            if (c == close) {
                pos++;
                return true;
            }
            if (c == '|')
                return fail("improper lists are not supported");
            if (c != ',')
                return fail(std::string("expected ',' or '") + close + "'");
            pos++;
        }
    }

    // #{K => V, ...}
    bool map(term *t, int depth)
    {
        t->k = kind::map;
        pos += 2;
        skip_blank();
        if (pos < s.size() && s[pos] == '}') {
            pos++;
            return true;
        }
        while (true) {
            term key, val;
            if (!value(&key, depth + 1))
                return false;
            skip_blank();
            // value() skips its own leading blanks, but the blanks before "=>" have to be skipped
            // here.
            if (s.substr(pos, 2) != "=>")
                return fail("expected '=>' in map");
            pos += 2;
            if (!value(&val, depth + 1))
                return false;
            t->items.push_back(std::move(key));
            t->items.push_back(std::move(val));
            skip_blank();
            if (at_end())
                return fail("missing '}'");
            if (s[pos] == '}') {
                pos++;
                return true;
            }
            if (s[pos] != ',')
                return fail("expected ',' or '}' in map");
            pos++;
        }
    }

    bool value(term *t, int depth)
    {
        // The depth is checked before any input is read, so the 33rd level fails even when the
        // text ends there.
        if (depth > MAX_DEPTH)
            return fail("terms nested too deeply");
        skip_blank();
        if (at_end())
            return fail("unexpected end of file");
        char c = s[pos];
        if (c == '[') {
            t->k = kind::list;
            return sequence(t, ']', depth);
        }
        if (c == '{') {
            t->k = kind::tuple;
            return sequence(t, '}', depth);
        }
        if (c == '"') {
            t->k = kind::string;
            return string(&t->text);
        }
        if (c == '\'') {
            t->k = kind::atom;
            return quoted('\'', &t->text);
        }
        // "<<" and "#{" are tested before their single-character cases; a lone '<' falls through
        // to "unexpected '<'".
        if (s.substr(pos, 2) == "<<")
            return binary(t);
        if ((c >= '0' && c <= '9') || c == '-' || c == '+')
            return integer(t);
        if (c >= 'a' && c <= 'z') {
            t->k = kind::atom;
            while (pos < s.size() && is_name_char(s[pos]))
                t->text.push_back(s[pos++]);
            return true;
        }
        if (s.substr(pos, 2) == "#{")
            return map(t, depth);
        if (c == '#')
            return fail("records are not supported");
        if ((c >= 'A' && c <= 'Z') || c == '_')
            return fail("variables are not allowed");
        if (c == '$')
            return fail("character literals are not supported");
        // Printable ASCII is quoted in the message as it is; any other byte is named in hex, e.g.
        // a stray 0xc3 gives "unexpected byte 0xc3".
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
            return fail(std::string("unexpected '") + c + "'");
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(c));
        return fail(std::string("unexpected byte ") + hex);
    }

    // One term ended by a full stop, and nothing after it but blanks and comments.
    bool file(term *t)
    {
        if (!value(t, 0))
            return false;
        skip_blank();
        if (at_end() || s[pos] != '.')
            return fail("expected '.' after the term");
        pos++;
        if (!at_end() && !(s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r' || s[pos] == '%'))
            return fail("expected a blank after '.'");
        skip_blank();
        if (!at_end())
            return fail("more than one term");
        return true;
    }

    // One term, and nothing after it but blanks and comments.
    bool alone(term *t)
    {
        if (!value(t, 0))
            return false;
        skip_blank();
        if (!at_end())
            return fail("more than one term");
        return true;
    }
};

// Leaves *error untouched on success and copies the reader's first failure otherwise.
int finish_read(reader &r, bool ok, std::string *error)
{
    if (ok)
        return 0;
    *error = r.error;
    return -1;
}

}  // namespace

// A fresh reader per call restarts the line count at 1. out is filled in place, so it may hold
// part of a tree after a failure.
int read_term_file(std::string_view text, term *out, std::string *error)
{
    reader r;
    r.s = text;
    return finish_read(r, r.file(out), error);
}

int read_term(std::string_view text, term *out, std::string *error)
{
    reader r;
    r.s = text;
    return finish_read(r, r.alone(out), error);
}

// Bytes 0x20 to 0x7e are kept as they are, and the rest become \xNN: "a\nb" is shown as a\x0ab.
// Eight bytes hold the four characters and the terminator.
std::string shown(std::string_view name)
{
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// A quoted atom such as 'true' has the same kind as an unquoted one, so it matches too.
bool is_atom(const term &t, std::string_view name)
{
    return t.k == kind::atom && t.text == name;
}

bool is_boolean(const term &t)
{
    return is_atom(t, "true") || is_atom(t, "false");
}

// An empty list also counts as a string, since [] and "" are the same Erlang term.
bool is_string(const term &t)
{
    return t.k == kind::string || (t.k == kind::list && t.items.empty());
}

// Both bounds are inclusive.
bool is_int(const term &t, long long lo, long long hi)
{
    return t.k == kind::integer && t.number >= lo && t.number <= hi;
}

// An empty list passes. With nonempty_items set, any <<>> element fails.
bool is_binary_list(const term &t, bool nonempty_items)
{
    if (t.k != kind::list)
        return false;
    for (const term &b : t.items)
        if (b.k != kind::binary || (nonempty_items && b.text.empty()))
            return false;
    return true;
}
