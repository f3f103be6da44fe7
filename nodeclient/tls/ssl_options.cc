// The cluster's TLS distribution optfile, [{server, Opts}, {client, Opts}].,
// read as the nodes read it; the tools take the client options. Whatever the
// tools cannot honour is refused: skipping an option could weaken the checks.
#include <openssl/ssl.h>

#include <cstdio>
#include <vector>

#include "tls.h"

namespace {

enum { MAX_DEPTH = 32, MAX_INTEGER = 1000000000 };

enum class kind { atom, string, binary, integer, list, tuple };

struct term {
    kind k = kind::atom;
    std::string text;  // atom name, string or binary bytes
    long long number = 0;
    std::vector<term> items;
};

// A recursive-descent reader of the Erlang term subset optfiles use; nesting
// is cut at MAX_DEPTH, so no file can exhaust the stack.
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

    static bool is_name_char(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '@';
    }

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
        case '^':
            if (at_end())
                return fail("unterminated quoted text");
            out->push_back(static_cast<char>(s[pos++] & 0x1F));
            return true;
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
            if (c >= '0' && c <= '7') {
                unsigned long v = static_cast<unsigned long>(c - '0');
                for (int i = 0; i < 2 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; i++)
                    v = v * 8 + static_cast<unsigned long>(s[pos++] - '0');
                put_utf8(out, v);
                return true;
            }
            if (c == '\n')
                line++;
            out->push_back(c);  // \\, \", \' and any other character stand for themselves
            return true;
        }
    }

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
        do {
            if (!quoted('"', out))
                return false;
            skip_blank();
        } while (pos < s.size() && s[pos] == '"');
        return true;
    }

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
        if (pos < s.size() && (s[pos] == '.' && pos + 1 < s.size() && s[pos + 1] >= '0' && s[pos + 1] <= '9'))
            return fail("floats are not supported");
        t->k = kind::integer;
        t->number = negative ? -v : v;
        return true;
    }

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
        if (c == '#')
            return fail("maps and records are not supported");
        if ((c >= 'A' && c <= 'Z') || c == '_')
            return fail("variables are not allowed");
        if (c == '$')
            return fail("character literals are not supported");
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
};

// An atom's name for a one-line message: control and non-ASCII bytes as \xNN.
std::string shown(const std::string &name)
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

bool is_text(const term &t)
{
    return t.k == kind::string || t.k == kind::binary || (t.k == kind::list && t.items.empty());
}

bool is_atom(const term &t, std::string_view name)
{
    return t.k == kind::atom && t.text == name;
}

bool is_boolean(const term &t)
{
    return is_atom(t, "true") || is_atom(t, "false");
}

int version_number(const std::string &name)
{
    if (name == "tlsv1.3")
        return TLS1_3_VERSION;
    if (name == "tlsv1.2")
        return TLS1_2_VERSION;
    if (name == "tlsv1.1")
        return TLS1_1_VERSION;
    if (name == "tlsv1")
        return TLS1_VERSION;
    return 0;
}

// TLS 1.3 suites (TLS_AES_128_GCM_SHA256, ...) and TLS 1.2 ciphers are set apart in OpenSSL.
void add_cipher(tls_options *o, const std::string &name)
{
    bool tls13 = name.compare(0, 4, "TLS_") == 0 && name.find("_WITH_") == std::string::npos;
    std::string &list = tls13 ? o->ciphersuites : o->ciphers;
    if (!list.empty())
        list += ':';
    list += name;
}

bool ciphers(const term &v, tls_options *o)
{
    if (v.k == kind::string || v.k == kind::binary) {
        size_t start = 0;
        while (start <= v.text.size()) {
            size_t end = v.text.find(':', start);
            if (end == std::string::npos)
                end = v.text.size();
            if (end > start)
                add_cipher(o, v.text.substr(start, end - start));
            start = end + 1;
        }
        return !o->ciphers.empty() || !o->ciphersuites.empty();
    }
    if (v.k != kind::list || v.items.empty())
        return false;
    for (const term &c : v.items) {
        if ((c.k != kind::string && c.k != kind::binary) || c.text.empty() ||
            c.text.find(':') != std::string::npos)
            return false;
        add_cipher(o, c.text);
    }
    return true;
}

bool versions(const term &v, tls_options *o)
{
    if (v.k != kind::list || v.items.empty())
        return false;
    for (const term &a : v.items) {
        int n = a.k == kind::atom ? version_number(a.text) : 0;
        if (n == 0)
            return false;
        if (o->min_version == 0 || n < o->min_version)
            o->min_version = n;
        if (n > o->max_version)
            o->max_version = n;
    }
    return true;
}

// Options that only shape how a node serves, or how it logs and caches: no
// meaning for a client that makes one connection, and no check depends on them.
bool harmless(const std::string &key, const term &v)
{
    if (key == "fail_if_no_peer_cert" || key == "secure_renegotiate" || key == "reuse_sessions" ||
        key == "honor_cipher_order" || key == "client_renegotiation" || key == "log_alert")
        return is_boolean(v);
    if (key == "log_level")
        return v.k == kind::atom;
    if (key == "crl_check")
        return is_atom(v, "false");
    if (key == "hibernate_after")
        return v.k == kind::integer || is_atom(v, "infinity");
    return false;
}

// Options whose job is a check, or that replace one: ignoring them would let
// through what the cluster refuses.
bool weakening(const std::string &key, const term &v)
{
    if (key == "crl_check")
        return !is_atom(v, "false");
    return key == "verify_fun" || key == "crl_cache" || key == "partial_chain" ||
           key == "customize_hostname_check" || key == "cacerts" || key == "cert" || key == "key" ||
           key == "certs_keys" || key == "signature_algs" || key == "signature_algs_cert" ||
           key == "ocsp_stapling" || key == "ocsp_nonce" || key == "ocsp_responder_certs";
}

// One client option: "" when taken, else the reason it is refused.
std::string client_option(const term &opt, tls_options *o)
{
    if (opt.k != kind::tuple || opt.items.size() != 2 || opt.items[0].k != kind::atom)
        return "client options must be {Name, Value} pairs";
    const std::string key = shown(opt.items[0].text);
    const term &v = opt.items[1];
    std::string bad = "bad value of client option " + key;
    if (key == "certfile" || key == "keyfile" || key == "cacertfile" || key == "password") {
        if (!is_text(v) || (key != "password" && v.text.empty()))
            return bad;
        std::string *field = key == "certfile" ? &o->certfile
                             : key == "keyfile" ? &o->keyfile
                             : key == "cacertfile" ? &o->cacertfile
                                                    : &o->password;
        *field = v.text;
        return "";
    }
    if (key == "verify") {
        if (!is_atom(v, "verify_peer") && !is_atom(v, "verify_none"))
            return bad;
        o->verify = is_atom(v, "verify_peer");
        return "";
    }
    if (key == "depth") {
        if (v.k != kind::integer || v.number < 0 || v.number > 100)
            return bad;
        o->depth = static_cast<int>(v.number);
        return "";
    }
    if (key == "ciphers")
        return ciphers(v, o) ? "" : bad;
    if (key == "versions")
        return versions(v, o) ? "" : bad;
    if (key == "server_name_indication") {
        if (is_atom(v, "disable")) {
            o->sni = false;
            return "";
        }
        if (!is_text(v) || v.text.empty())
            return bad;
        o->sni_host = v.text;
        return "";
    }
    if (harmless(key, v))
        return "";
    if (weakening(key, v))
        return "client option " + key + " is not supported, and ignoring it would weaken the checks";
    return "unknown client option " + key;
}

}  // namespace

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
    tls_options o;
    std::vector<std::string> seen;
    for (const term &opt : client->items) {
        if (opt.k == kind::tuple && !opt.items.empty() && opt.items[0].k == kind::atom) {
            for (const std::string &key : seen)
                if (key == opt.items[0].text) {
                    *error = "client option " + shown(key) + " given twice";
                    return -1;
                }
            seen.push_back(opt.items[0].text);
        }
        std::string why = client_option(opt, &o);
        if (!why.empty()) {
            *error = why;
            return -1;
        }
    }
    if (!o.keyfile.empty() && o.certfile.empty()) {
        *error = "client option keyfile without certfile";
        return -1;
    }
    *out = std::move(o);
    return 0;
}
