// SPDX-License-Identifier: Apache-2.0
// The cluster's TLS distribution optfile, [{server, Opts}, {client, Opts}].,
// read as the nodes read it; the tools take the client options and judge them
// as OTP's client does (versions, suites, option dependencies), so that a tool
// reaches a node when an Erlang node given the file would. What the tools
// cannot honour is refused, never skipped: skipping could change the verdict.
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tls.h"

namespace {

// MAX_DEPTH bounds how deeply value() may recurse. MAX_INTEGER caps an integer's size so that v *
// base + digit in integer() stays well inside long long: at most 1e9 * 36 + 35 before the check
// refuses it.
enum { MAX_DEPTH = 32, MAX_INTEGER = 1000000000 };

enum class kind { atom, string, binary, integer, list, tuple, map };

// One parsed term. Which fields count depends on k: text for atoms, strings and binaries, number
// for integers, and items for lists, tuples and maps. The string "" and the list [] both leave
// text and items empty, and is_string treats them alike.
struct term {
    kind k = kind::atom;
    std::string text;  // atom name, string or binary bytes
    long long number = 0;
    std::vector<term> items;  // a map's keys and values, alternately
};

// A recursive-descent reader of the Erlang term subset optfiles use; nesting
// is cut at MAX_DEPTH, so no file can exhaust the stack.
struct reader {
    std::string_view s;
    size_t pos = 0;
    // Counts every newline consumed, whether in blanks, quoted text or an escape, so that fail()
    // can name the line.
    int line = 1;
    // Holds only the first failure, because fail() leaves it alone once set. The innermost reason
    // survives while each caller up the recursion just returns false.
    std::string error;

    // Always returns false, so a parse step can end with return fail(...).
    bool fail(const std::string &why)
    {
        if (error.empty())
            error = "line " + std::to_string(line) + ": " + why;
        return false;
    }

    // A % comment runs to the end of its line. The newline that ends it is left for the next pass
    // of the loop, so it is still counted in line.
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

    // Letters, digits, _ and @ only, with no '.'. An unquoted tlsv1.3 therefore reads as the atom
    // tlsv1 followed by a stray '.', which the enclosing list refuses; such atoms must be quoted.
    static bool is_name_char(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '@';
    }

    // Encodes one code point as UTF-8 in one to four bytes; for example 0xE9 becomes C3 A9.
    // Callers keep c at or below 0x10FFFF.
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

    // The -1 result is what callers use to stop reading digits or to refuse an escape.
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
        // pos sits just past the backslash. Each case consumes what it reads and appends the
        // resulting bytes to out.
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
        // A control character: the low five bits of the next character, so \^A gives 0x01 and \^[
        // gives 0x1B.
        case '^':
            if (at_end())
                return fail("unterminated quoted text");
            out->push_back(static_cast<char>(s[pos++] & 0x1F));
            return true;
        // \x{...} takes any count of hex digits and is refused as soon as the value passes
        // 0x10FFFF. The bare form takes exactly two digits. Both forms are appended as UTF-8, so
        // \xe9 yields two bytes.
        case 'x': {
            unsigned long v = 0;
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
            // An octal escape of one to three digits; \101 is 'A'. The largest, \777, is 511, so
            // the value is appended as UTF-8 like the \x forms.
            if (c >= '0' && c <= '7') {
                unsigned long v = static_cast<unsigned long>(c - '0');
                for (int i = 0; i < 2 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; i++)
                    v = v * 8 + static_cast<unsigned long>(s[pos++] - '0');
                put_utf8(out, v);
                return true;
            }
            // A backslash before a newline keeps the newline, and that line must still be counted.
            if (c == '\n')
                line++;
            out->push_back(c);  // \\, \", \' and any other character stand for themselves
            return true;
        }
    }

    // pos starts on the opening quote. Text is read up to the matching quote, with escapes
    // expanded, and fails at end of input.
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
        // Blanks and comments between the pieces are skipped, so "a" % note, then "b" still joins
        // as "ab".
        do {
            if (!quoted('"', out))
                return false;
            skip_blank();
        } while (pos < s.size() && s[pos] == '"');
        return true;
    }

    // An optional sign, with blanks allowed after it, then digits in which _ is ignored. One
    // Base#Digits prefix is taken while the base is still 10: 16#ff gives 255 and 36#z gives 35.
    // Letters up to z serve bases above 16, and reading stops at the first character that is not a
    // digit of the base. Callers reach this only with pos on a digit or a sign.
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
            if (c >= 'g' && c <= 'z')
                d = c - 'a' + 10;
            if (c >= 'G' && c <= 'Z')
                d = c - 'A' + 10;
            if (d < 0 || d >= base)
                break;
            v = v * base + d;
            if (v > MAX_INTEGER)
                return fail("integer too large");
        }
        // A dot followed by a digit makes a float. Any other dot is left unread, because it may be
        // the full stop that ends the file, as in 7.
        if (pos < s.size() && (s[pos] == '.' && pos + 1 < s.size() && s[pos + 1] >= '0' && s[pos + 1] <= '9'))
            return fail("floats are not supported");
        t->k = kind::integer;
        t->number = negative ? -v : v;
        return true;
    }

    // pos starts on "<<". A segment is either a string, whose bytes are appended, or an integer
    // starting with a digit, appended as one byte. So <<"ab", 0>> holds three bytes, and a signed
    // segment falls to the "only strings and bytes" refusal.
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
                // The segment began with a digit, so the number is never negative and only the
                // upper bound needs checking.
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
        // Skips the opening bracket or brace. Each element is read one level deeper, which is what
        // keeps nesting under MAX_DEPTH. A trailing comma, as in [a,], reaches value() on the
        // close and fails as unexpected.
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
            // A [H | T] tail is refused outright rather than read.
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
        // pos starts on "#{". A key and its value are appended together only after both have
        // parsed, so items always alternates key, value. Only "=>" is taken, so an := association
        // fails.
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

    // The order of the tests matters: "<<" is checked before the digit and sign test, and "#{"
    // before a lone '#'. An unquoted atom must start with a lowercase letter; a capital or _
    // starts a variable, which is refused.
    bool value(term *t, int depth)
    {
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
        // A printable character is quoted as it is. Any other byte is shown in hex, so the message
        // stays on one readable line.
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
            return fail(std::string("unexpected '") + c + "'");
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(c));
        return fail(std::string("unexpected byte ") + hex);
    }

    // One term ended by a full stop, and nothing after it but blanks and comments.
    bool file(term *t)
    {
        // Erlang needs a blank, a comment or the end of input after the full stop. So "[]." and
        // "[].% x" pass, while "[].x" and a second term fail.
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
};

// An atom's name for a one-line message: control and non-ASCII bytes as \xNN.
std::string shown(const std::string &name)
{
    // Keeps messages on one line. For example, a name holding a tab comes out with \x09 in its
    // place.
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

bool is_atom(const term &t, std::string_view name)
{
    return t.k == kind::atom && t.text == name;
}

bool is_boolean(const term &t)
{
    return is_atom(t, "true") || is_atom(t, "false");
}

// [] and "" are the same Erlang term, so an empty list counts as a string. Its text is empty.
bool is_string(const term &t)
{
    return t.k == kind::string || (t.k == kind::list && t.items.empty());
}

// ---- Cipher suites ----------------------------------------------------------

enum { SUITE_TLS13 = 1, SUITE_TLS12 = 2, SUITE_TLS11 = 4, SUITE_TLS10 = 8 };

// One row of the suite table. code is the two-byte suite number matched by binary cipher entries,
// and in holds SUITE_TLS* bits.
struct suite {
    unsigned code;
    const char *name;  // OpenSSL's
    const char *rfc;
    const char *kex, *cipher, *mac, *prf;  // OTP's map form
    unsigned in;                            // the versions OTP allows it with
};

// Every lookup below scans this table in order and takes the first row that matches.
const suite SUITES[] = {
#include "ssl_ciphers.inc"
};

// The versions an optfile lists, one bit each.
enum { V10 = 1, V11 = 2, V12 = 4, V13 = 8 };

// The suites OTP takes from a list given for these versions: TLS 1.3's alone,
// or those of the highest older version listed (and TLS 1.3's beside it).
unsigned suites_allowed(unsigned versions)
{
    // With V13 | V12 the result is SUITE_TLS13 | SUITE_TLS12. With V11 | V10 it is SUITE_TLS11
    // alone, because only the highest older version listed counts.
    unsigned in = 0;
    if (versions & V13)
        in |= SUITE_TLS13;
    if (versions & V12)
        in |= SUITE_TLS12;
    else if (versions & V11)
        in |= SUITE_TLS11;
    else if (versions & V10)
        in |= SUITE_TLS10;
    return in;
}

// A suite may be named by either its OpenSSL name or its RFC name.
const suite *suite_named(const std::string &name)
{
    for (const suite &s : SUITES)
        if (name == s.name || name == s.rfc)
            return &s;
    return nullptr;
}

// {Kex, Cipher, Mac} (prf default_prf), {Kex, Cipher, Mac, Prf} (an AEAD
// cipher's Mac read as aead), or #{key_exchange => ..., cipher => ..., mac => ..., prf => ...}.
const suite *suite_of_form(const term &t)
{
    // Every element of a tuple must be an atom. In a 4-tuple with an AEAD cipher the given Mac is
    // replaced by aead, so {ecdhe_rsa, aes_128_gcm, null, sha256} is looked up with mac aead. In a
    // map, any key other than the four refuses the whole form, and a repeated key keeps its last
    // value.
    std::string kex, cipher, mac, prf;
    if (t.k == kind::tuple && (t.items.size() == 3 || t.items.size() == 4)) {
        for (const term &i : t.items)
            if (i.k != kind::atom)
                return nullptr;
        kex = t.items[0].text;
        cipher = t.items[1].text;
        mac = t.items[2].text;
        prf = t.items.size() == 4 ? t.items[3].text : "default_prf";
        if (t.items.size() == 4 && (cipher == "aes_128_gcm" || cipher == "aes_256_gcm" || cipher == "chacha20_poly1305"))
            mac = "aead";
    } else if (t.k == kind::map) {
        for (size_t i = 0; i + 1 < t.items.size(); i += 2) {
            const term &k = t.items[i], &v = t.items[i + 1];
            if (k.k != kind::atom || v.k != kind::atom)
                return nullptr;
            std::string *field = k.text == "key_exchange" ? &kex
                                 : k.text == "cipher"     ? &cipher
                                 : k.text == "mac"        ? &mac
                                 : k.text == "prf"        ? &prf
                                                          : nullptr;
            if (field == nullptr)
                return nullptr;
            *field = v.text;
        }
    } else {
        return nullptr;
    }
    for (const suite &s : SUITES)
        if (kex == s.kex && cipher == s.cipher && mac == s.mac && prf == s.prf)
            return &s;
    return nullptr;
}

// Builds OpenSSL's colon-separated list: "A", then "A:B".
void join(std::string *list, const char *name)
{
    if (!list->empty())
        *list += ':';
    *list += name;
}

// ---- Option values ----------------------------------------------------------

// A text value: an Erlang string (or a binary where OTP takes one). Bytes that
// would be cut (a zero) or a name that says nothing ("") are refused here.
std::string text_of(const term &v, const std::string &key, bool binary_too, bool may_be_empty, std::string *out)
{
    // Returns "" on success and writes out only then. binary_too lets file names and passwords
    // also come as binaries, and may_be_empty lets a password be "".
    if (!(is_string(v) || (binary_too && v.k == kind::binary)))
        return "bad value of client option " + key;
    if (v.text.find('\0') != std::string::npos)
        return "client option " + key + " holds a zero byte";
    if (v.text.empty() && !may_be_empty)
        return "client option " + key + " is empty";
    *out = v.text;
    return "";
}

// Both bounds are inclusive.
bool is_int(const term &v, long long lo, long long hi)
{
    return v.k == kind::integer && v.number >= lo && v.number <= hi;
}

bool is_binary_list(const term &v, bool nonempty_items)
{
    // A list with no items passes. nonempty_items also refuses <<>> entries.
    if (v.k != kind::list)
        return false;
    for (const term &b : v.items)
        if (b.k != kind::binary || (nonempty_items && b.text.empty()))
            return false;
    return true;
}

// What the rest of the file decides for an option: the listed versions it
// needs one of (0: none), and a value of ciphers kept until versions are known.
struct pending {
    // Everything here is decided only once all options are read. The term pointers point into the
    // parsed tree, which must outlive finish(); parse_ssl_optfile keeps that tree alive until
    // judge_client returns.
    unsigned versions = 0;  // V10 | ...; 0: versions not given
    std::vector<std::pair<std::string, unsigned>> needs;  // option, versions it needs one of
    const term *ciphers = nullptr;
    const term *crl_cache = nullptr;
};

// Options Erlang passes to the TCP socket: accepted, and left to the tools'
// own settings (no delay, keep-alive, the tick time as timeouts).
bool socket_option(const std::string &key, const term &v)
{
    // True only for a known socket option with a well-formed value. An unknown key also gives
    // false, so client_option moves on to its next test.
    if (key == "nodelay" || key == "keepalive" || key == "reuseaddr" || key == "delay_send" ||
        key == "exit_on_close" || key == "send_timeout_close" || key == "show_econnreset")
        return is_boolean(v);
    if (key == "sndbuf" || key == "recbuf" || key == "buffer" || key == "tos" || key == "tclass" ||
        key == "priority" || key == "high_watermark" || key == "low_watermark" || key == "high_msgq_watermark" ||
        key == "low_msgq_watermark")
        return is_int(v, 0, 1LL << 31);
    if (key == "send_timeout")
        return is_int(v, 0, 1LL << 31) || is_atom(v, "infinity");
    if (key == "linger")
        return v.k == kind::tuple && v.items.size() == 2 && is_boolean(v.items[0]) && is_int(v.items[1], 0, 1LL << 31);
    return false;
}

// Options OTP's client takes that change nothing one client connection
// checks. The versions they need are checked as OTP checks them.
bool no_effect(const std::string &key, const term &v, pending *p)
{
    // Always returns true so it can be chained after a value test with &&. A need is recorded only
    // when the value is well formed, and {session_tickets, disabled} records none.
    auto needs = [&](unsigned versions) {
        p->needs.emplace_back(key, versions);
        return true;
    };
    if (key == "secure_renegotiate" || key == "fallback")
        return is_boolean(v) && needs(V10 | V11 | V12);
    if (key == "reuse_sessions")
        return (is_boolean(v) || is_atom(v, "save")) && needs(V10 | V11 | V12);
    if (key == "reuse_session")
        return v.k == kind::binary && needs(V10 | V11 | V12);
    if (key == "middlebox_comp_mode" || key == "certificate_authorities")
        return is_boolean(v) && needs(V13);
    if (key == "key_update_at")
        return is_int(v, 1, 1LL << 40) && needs(V13);
    if (key == "session_tickets")
        return is_atom(v, "disabled") || ((is_atom(v, "manual") || is_atom(v, "auto")) && needs(V13));
    if (key == "padding_check")
        return is_boolean(v) && needs(V10);
    if (key == "beast_mitigation")
        return (is_atom(v, "disabled") || is_atom(v, "one_n_minus_one") || is_atom(v, "zero_n")) && needs(V10);
    if (key == "log_alert" || key == "keep_secrets" || key == "erl_dist" || key == "ktls")
        return is_boolean(v);
    if (key == "log_level") {
        for (const char *level : {"none", "all", "emergency", "alert", "critical", "error", "warning", "notice",
                                  "info", "debug"})
            if (is_atom(v, level))
                return true;
        return false;
    }
    if (key == "hibernate_after")
        return is_int(v, 0, 1LL << 40) || is_atom(v, "infinity");
    if (key == "renegotiate_at")
        return is_int(v, 1, 1LL << 40);
    if (key == "max_handshake_size")
        return is_int(v, 1, (1 << 24) - 1);
    if (key == "handshake")
        return is_atom(v, "full");
    if (key == "protocol")
        return is_atom(v, "tls");
    if (key == "receiver_spawn_opts" || key == "sender_spawn_opts")
        return v.k == kind::list;
    if (key == "alpn_advertised_protocols")
        return is_binary_list(v, true);
    if (key == "ocsp_stapling")
        return is_atom(v, "false");
    if (key == "customize_hostname_check")
        return v.k == kind::list && v.items.empty();
    return false;
}

bool server_only(const std::string &key, const term &v)
{
    // Of this option only true is refused here. The value false passes every later test and is
    // taken where client_option checks it last.
    if (key == "fail_if_no_peer_cert")
        return is_atom(v, "true");  // false is what a client has anyway
    return key == "honor_cipher_order" || key == "honor_ecc_order" || key == "client_renegotiation" ||
           key == "cookie" || key == "dh" || key == "dhfile" || key == "sni_fun" || key == "sni_hosts" ||
           key == "alpn_preferred_protocols" || key == "next_protocols_advertised" || key == "anti_replay" ||
           key == "stateless_tickets_seed";
}

// Options the tools cannot honour: each makes or replaces a check, or needs
// code in the file (a fun), which the tools do not run.
bool not_supported(const std::string &key)
{
    return key == "verify_fun" || key == "partial_chain" || key == "customize_hostname_check" ||
           key == "signature_algs" || key == "signature_algs_cert" || key == "eccs" || key == "supported_groups" ||
           key == "ocsp_stapling" || key == "ocsp_nonce" || key == "ocsp_responder_certs" || key == "certs_keys" ||
           key == "psk_identity" || key == "srp_identity" || key == "user_lookup_fun" || key == "use_ticket" ||
           key == "early_data" || key == "max_fragment_length" || key == "client_preferred_next_protocols" ||
           key == "cb_info";
}

// The bits returned use the same order, lowest first, as number[] in finish(), which relies on it.
int version_bit(const term &a)
{
    if (a.k != kind::atom)
        return 0;
    return a.text == "tlsv1.3" ? V13 : a.text == "tlsv1.2" ? V12 : a.text == "tlsv1.1" ? V11 : a.text == "tlsv1" ? V10 : 0;
}

// One client option: "" when taken, else the reason it is refused.
std::string client_option(const term &opt, tls_options *o, pending *p)
{
    // Any option not shaped {atom, Value} is refused before its name is read.
    if (opt.k != kind::tuple || opt.items.size() != 2 || opt.items[0].k != kind::atom)
        return "client options must be {Name, Value} pairs";
    // The name passes through shown() first, so a name holding control or non-ASCII bytes matches
    // no known key and is reported as unknown in a readable form.
    const std::string key = shown(opt.items[0].text);
    const term &v = opt.items[1];
    std::string bad = "bad value of client option " + key;
    // Each text option fills its own field, and a later cert, key or cacerts clears it in
    // finish().
    if (key == "certfile")
        return text_of(v, key, true, false, &o->certfile);
    if (key == "keyfile")
        return text_of(v, key, true, false, &o->keyfile);
    if (key == "cacertfile")
        return text_of(v, key, true, false, &o->cacertfile);
    if (key == "password")
        return text_of(v, key, true, true, &o->password);
    if (key == "cacerts") {
        if (!is_binary_list(v, false))
            return bad;
        for (const term &der : v.items)
            o->cacerts.push_back(der.text);
        o->cacerts_given = true;
        return "";
    }
    // Takes one binary, or a list holding exactly one. An empty list is simply bad, and a longer
    // list gets its own message.
    if (key == "cert") {
        if (v.k == kind::binary) {
            o->cert_der = v.text;
            return "";
        }
        if (!is_binary_list(v, false) || v.items.size() != 1)
            return v.k == kind::list && v.items.size() > 1 ? "client option cert: a chain of more than one certificate "
                                                              "is not supported (use certfile)"
                                                            : bad;
        o->cert_der = v.items[0].text;
        return "";
    }
    if (key == "key") {
        if (v.k != kind::tuple || v.items.size() != 2 || v.items[0].k != kind::atom || v.items[1].k != kind::binary)
            return bad;
        const std::string &type = v.items[0].text;
        if (type != "RSAPrivateKey" && type != "ECPrivateKey" && type != "PrivateKeyInfo" && type != "DSAPrivateKey" &&
            type != "rsa" && type != "dsa")
            return bad;
        o->key_der = v.items[1].text;
        return "";
    }
    if (key == "verify") {
        if (!is_atom(v, "verify_peer") && !is_atom(v, "verify_none"))
            return bad;
        o->verify = is_atom(v, "verify_peer");
        return "";
    }
    if (key == "depth") {
        if (!is_int(v, 0, 255))
            return bad;
        o->depth = static_cast<int>(v.number);
        return "";
    }
    // Only the shape is checked now. The suites can be judged only once versions are known, and
    // versions may come later in the list.
    if (key == "ciphers") {
        if (v.k != kind::string && v.k != kind::list)
            return bad;
        p->ciphers = &v;
        return "";
    }
    // A repeated version in the list only sets the same bit again.
    if (key == "versions") {
        if (v.k != kind::list || v.items.empty())
            return bad;
        for (const term &a : v.items) {
            int bit = version_bit(a);
            if (bit == 0)
                return bad;
            p->versions |= static_cast<unsigned>(bit);
        }
        // As OTP: TLS 1.3 beside older versions only with TLS 1.2, whose
        // downgrade protection would otherwise end the handshake.
        if ((p->versions & V13) && p->versions != V13 && !(p->versions & V12))
            return "client option versions: 'tlsv1.3' with an older version needs 'tlsv1.2' too";
        return "";
    }
    if (key == "server_name_indication") {
        if (is_atom(v, "disable")) {
            o->sni = false;
            return "";
        }
        // A string or [] is taken. text_of then refuses an empty host name.
        if (v.k == kind::string || (v.k == kind::list && v.items.empty()))
            return text_of(v, key, false, false, &o->sni_host);
        return bad;
    }
    if (key == "crl_check") {
        if (is_atom(v, "false"))
            o->crl = CRL_OFF;
        else if (is_atom(v, "true"))
            o->crl = CRL_CHAIN;
        else if (is_atom(v, "peer"))
            o->crl = CRL_PEER;
        else if (is_atom(v, "best_effort"))
            o->crl = CRL_BEST_EFFORT;
        else
            return bad;
        return "";
    }
    if (key == "crl_cache") {
        // {Module, {Handle, Options}}: judged once crl_check is known.
        if (v.k != kind::tuple || v.items.size() != 2 || v.items[0].k != kind::atom ||
            v.items[1].k != kind::tuple || v.items[1].items.size() != 2 || v.items[1].items[1].k != kind::list)
            return bad;
        p->crl_cache = &v;
        return "";
    }
    // The order of these tests matters. customize_hostname_check with [] and ocsp_stapling with
    // false are taken by no_effect, while other values of those two fall through to not_supported.
    if (server_only(key, v))
        return "client option " + key + " is a server option: Erlang refuses it in a client too";
    if (no_effect(key, v, p) || socket_option(key, v))
        return "";
    if (not_supported(key))
        return "client option " + key + " is not supported by the tools";
    if (key == "fail_if_no_peer_cert")
        return is_atom(v, "false") ? "" : bad;
    return "unknown client option " + key;
}

// The suites of {ciphers, V} for the versions listed, as OTP takes them:
// names must be known, suites of other versions are dropped, and a list left
// empty means OTP's defaults.
std::string resolve_ciphers(const term *v, unsigned versions, tls_options *o)
{
    // allowed decides which of the chosen suites are kept. The string form, the names, the suite
    // codes and the tuple or map forms are all gathered into chosen first.
    unsigned allowed = suites_allowed(versions);
    std::vector<const suite *> chosen;
    if (v != nullptr) {
        std::vector<const term *> forms;
        std::vector<std::string> names;
        if (v->k == kind::string) {
            if (v->text.find('\0') != std::string::npos)
                return "client option ciphers holds a zero byte";
            size_t start = 0;
            // Splits on ':' and skips empty pieces. For "a::b" the pieces are "a", "", "b", and
            // the empty one is dropped. A trailing ':' gives one last empty piece that is dropped
            // too, and start then passes the size, which ends the loop.
            while (start <= v->text.size()) {
                size_t end = std::min(v->text.find(':', start), v->text.size());
                if (end > start)
                    names.push_back(v->text.substr(start, end - start));
                start = end + 1;
            }
        } else if (!v->items.empty()) {
            // Every entry must be of the first entry's kind. A string and [] count as one kind, so
            // names can never be mixed with codes, tuples or maps.
            kind first = v->items[0].k;
            for (const term &c : v->items) {
                bool same = c.k == first || (is_string(c) && is_string(v->items[0]));
                if (!same)
                    return "client option ciphers mixes forms (names, tuples, maps, codes)";
                if (is_string(c)) {
                    if (c.text.find('\0') != std::string::npos)
                        return "client option ciphers holds a zero byte";
                    names.push_back(c.text);
                } else if (c.k == kind::binary) {
                    // two-byte suite codes: unknown ones are dropped, as OTP drops them
                    for (const suite &s : SUITES)
                        if (c.text.size() == 2 && (static_cast<unsigned>(static_cast<unsigned char>(c.text[0])) << 8 |
                                                   static_cast<unsigned char>(c.text[1])) == s.code)
                            chosen.push_back(&s);
                } else {
                    forms.push_back(&c);
                }
            }
        }
        // Names are looked up strictly and an unknown one refuses the file. Because the list is of
        // one kind, only one of the three routes adds to chosen, so chosen keeps the list's order.
        for (const std::string &n : names) {
            const suite *s = suite_named(n);
            if (s == nullptr)
                return "client option ciphers: unknown cipher suite " + shown(n);
            chosen.push_back(s);
        }
        for (const term *f : forms) {
            const suite *s = suite_of_form(*f);
            if (s == nullptr)
                return "client option ciphers: no cipher suite has the form given";
            chosen.push_back(s);
        }
    }
    o->ciphers.clear();
    o->ciphersuites.clear();
    // Suites of versions not listed are dropped here. TLS 1.3 suites go to ciphersuites and older
    // ones to ciphers, the two lists OpenSSL keeps apart.
    for (const suite *s : chosen)
        if (s->in & allowed)
            join(s->in & SUITE_TLS13 ? &o->ciphersuites : &o->ciphers, s->name);
    // Defaults are filled in only when nothing survived. For example, with only TLS 1.3 suites
    // given and versions [tlsv1.3, tlsv1.2], ciphersuites is set and ciphers stays empty. finish()
    // then stops offering TLS 1.2.
    if (o->ciphers.empty() && o->ciphersuites.empty()) {
        if (versions & V13)
            o->ciphersuites = OTP_DEFAULT_TLS13;
        if (versions != V13)
            o->ciphers = OTP_DEFAULT_TLS12;
    }
    return "";
}

std::string finish(pending *p, tls_options *o)
{
    // Without versions, OTP's distribution offers TLS 1.2 alone.
    unsigned versions = p->versions != 0 ? p->versions : static_cast<unsigned>(V12);
    // For example, {padding_check, true} recorded V10 as its need, so with versions [tlsv1.2] it
    // is refused here.
    for (const auto &need : p->needs)
        if (!(versions & need.second))
            return "client option " + need.first + " does not apply to the versions given (Erlang refuses it)";
    std::string why = resolve_ciphers(p->ciphers, versions, o);
    if (!why.empty())
        return why;
    // TLS 1.2 left without suites: a node that speaks only older versions
    // finds nothing to choose, as OTP's does; OpenSSL needs a suite to offer
    // a version, so that one is not offered at all. (TLS 1.3 without suites
    // stays offered, as OTP offers it: a node of TLS 1.3 picks it and fails.)
    if (o->ciphers.empty())
        versions &= V13;
    // OpenSSL offers one range of versions, and from a list with a gap it
    // would take the lowest run: the highest run is kept, the versions of the
    // gap stay closed, and those below it are not offered.
    static const int number[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
    // Finds the highest version bit, then walks down while the bits stay set. With V13 | V12 |
    // V10, top is 3 and bottom stops at 2 because V11 is missing. The range becomes TLS 1.2 to TLS
    // 1.3, and TLS 1.0 is not offered.
    int top = 3;
    while (!(versions & (1u << top)))
        top--;
    int bottom = top;
    while (bottom > 0 && (versions & (1u << (bottom - 1))))
        bottom--;
    o->min_version = number[bottom];
    o->max_version = number[top];
    // The cache is judged only when CRL checking is on. Each {dir, Dir} entry overwrites crl_dir,
    // so the last one wins. An empty list leaves crl_dir empty, which the next test refuses.
    if (p->crl_cache != nullptr && o->crl != CRL_OFF) {
        const term &c = *p->crl_cache;
        const term &opts = c.items[1].items[1];
        if (!is_atom(c.items[0], "ssl_crl_hash_dir"))
            return "client option crl_cache: only {ssl_crl_hash_dir, {internal, [{dir, Dir}]}} is supported (the "
                   "tools fetch no CRL over the network)";
        for (const term &d : opts.items) {
            if (d.k != kind::tuple || d.items.size() != 2 || !is_atom(d.items[0], "dir"))
                return "bad value of client option crl_cache";
            std::string why = text_of(d.items[1], "crl_cache", false, false, &o->crl_dir);
            if (!why.empty())
                return why;
        }
    }
    if (o->crl != CRL_OFF && o->crl_dir.empty())
        return "client option crl_check needs {crl_cache, {ssl_crl_hash_dir, {internal, [{dir, Dir}]}}} (the tools "
               "fetch no CRL over the network)";
    // This runs before cacertfile may be cleared below, so cacerts_given is tested on its own.
    if (o->verify && o->cacertfile.empty() && !o->cacerts_given)
        return "verify_peer needs cacertfile or cacerts: the tools trust no CA the file does not name";
    if (o->cacerts_given)
        o->cacertfile.clear();  // as OTP: cacerts replaces cacertfile
    if (!o->cert_der.empty())
        o->certfile.clear();  // as OTP: cert replaces certfile, key keyfile
    if (!o->key_der.empty())
        o->keyfile.clear();
    return "";
}

// The client options of a parsed file: 0, or -1 with the reason.
int judge_client(const term &client, tls_options *out, std::string *error)
{
    // Options go into a local o, and *out is written only when every option and finish() pass. A
    // refused file therefore leaves the caller's options as they were.
    tls_options o;
    pending p;
    std::vector<std::string> seen;
    for (const term &opt : client.items) {
        // Duplicates are found by the raw atom name before shown() is applied. Any malformed entry
        // skips this test and is refused by client_option.
        if (opt.k == kind::tuple && !opt.items.empty() && opt.items[0].k == kind::atom) {
            for (const std::string &key : seen)
                if (key == opt.items[0].text) {
                    *error = "client option " + shown(key) + " given twice";
                    return -1;
                }
            seen.push_back(opt.items[0].text);
        }
        std::string why = client_option(opt, &o, &p);
        if (!why.empty()) {
            *error = why;
            return -1;
        }
    }
    std::string why = finish(&p, &o);
    if (!why.empty()) {
        *error = why;
        return -1;
    }
    *out = std::move(o);
    return 0;
}

}  // namespace

// Returns 0 with *out filled, or -1 with the reason in *error. The top term must be a list of
// {server, List} or {client, List}, each given at most once. The server part is checked only for
// shape, and a client part is required.
int parse_ssl_optfile(std::string_view text, tls_options *out, std::string *error)
{
    reader r;
    r.s = text;
    term top;
    if (!r.file(&top)) {
        *error = r.error;
        return -1;
    }
    const char *shape = "expected [{server, Options}, {client, Options}]";
    if (top.k != kind::list) {
        *error = shape;
        return -1;
    }
    const term *client = nullptr;
    bool have_server = false;
    for (const term &part : top.items) {
        if (part.k != kind::tuple || part.items.size() != 2 || part.items[0].k != kind::atom ||
            part.items[1].k != kind::list) {
            *error = shape;
            return -1;
        }
        const std::string &role = part.items[0].text;
        if (role == "client") {
            if (client != nullptr) {
                *error = "client options given twice";
                return -1;
            }
            client = &part.items[1];
        } else if (role == "server") {
            if (have_server) {
                *error = "server options given twice";
                return -1;
            }
            have_server = true;  // the nodes' own part: not the tools' business
        } else {
            *error = "unknown part " + shown(role) + " (expected server or client)";
            return -1;
        }
    }
    if (client == nullptr) {
        *error = "no {client, Options}: the tools connect as clients";
        return -1;
    }
    return judge_client(*client, out, error);
}

namespace {

// Escapes the quote and the backslash, so the reader's escape() reads the text back unchanged: a\b
// becomes "a\\b".
std::string quoted(const std::string &text, char quote)
{
    std::string out(1, quote);
    for (char c : text) {
        if (c == quote || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back(quote);
    return out;
}

}  // namespace

// As erl takes -ssl_dist_opt: name and value pairs; server_ ones are the
// nodes' own, words of neither side are skipped, in pairs.
int parse_ssl_dist_opt(std::string_view text, tls_options *out, std::string *error)
{
    // Splits on spaces, tabs and newlines, skipping empty pieces, so that runs of blanks do not
    // create empty words.
    std::vector<std::string> words;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find_first_of(" \t\n", pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > pos)
            words.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // Every option needs a value after it, so an odd count means the last word has none.
    if (words.size() % 2 != 0) {
        *error = "an option without a value: " + shown(words.back());
        return -1;
    }
    std::string client;
    for (size_t i = 0; i < words.size(); i += 2) {
        const std::string &name = words[i], &value = words[i + 1];
        // Only client_ pairs are turned into options; all other pairs are passed over. A name
        // shorter than the prefix compares unequal and is passed over too.
        if (name.compare(0, 7, "client_") != 0)
            continue;
        std::string opt = name.substr(7), v;
        if (opt == "certfile" || opt == "cacertfile" || opt == "keyfile" || opt == "password") {
            v = quoted(value, '"');
        } else if (opt == "ciphers") {
            v = "[" + quoted(value, '"') + "]";  // one suite, as erl takes it
        } else if (opt == "verify" || opt == "crl_check" || opt == "reuse_sessions" || opt == "secure_renegotiate" ||
                   opt == "ktls") {
            v = quoted(value, '\'');
        } else if (opt == "versions") {
            v = "[" + quoted(value, '\'') + "]";  // one version, as erl takes it
        } else if (opt == "depth" || opt == "hibernate_after") {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
                *error = "bad value of " + shown(name) + ": " + shown(value);
                return -1;
            }
            v = value;
        } else if (opt == "crl_cache") {
            v = value;  // an Erlang term, as erl reads it
        } else {
            *error = "unknown option " + shown(name) + " (erl refuses it too)";
            return -1;
        }
        // Builds the option list text. For example, client_verify verify_peer and client_depth 2
        // give {verify, 'verify_peer'}, {depth, 2}.
        client += (client.empty() ? "" : ", ") + std::string("{") + opt + ", " + v + "}";
    }
    // The pairs are turned into optfile text so the same parser and checks judge them. An empty
    // input gives a client part with no options, which is judged like any other.
    std::string file = "[{client, [" + client + "]}].";
    if (parse_ssl_optfile(file, out, error) < 0) {
        // Reader errors, recognised by their "line " prefix, are labelled as client_crl_cache's,
        // because that is the value inserted as raw Erlang text.
        if (error->compare(0, 5, "line ") == 0)
            *error = "bad value of client_crl_cache: " + *error;
        return -1;
    }
    return 0;
}
