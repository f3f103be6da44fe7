// SPDX-License-Identifier: Apache-2.0
// The suites OTP knows, by OpenSSL's name, the RFC's, OTP's tuple and map
// forms and the two-byte code, and which of them OTP keeps for a version list.
#include "cipher_suites.h"

#include <algorithm>
#include <vector>

namespace {

enum { SUITE_TLS13 = 1, SUITE_TLS12 = 2, SUITE_TLS11 = 4, SUITE_TLS10 = 8 };

struct suite {
    unsigned code;
    const char *name;  // OpenSSL's
    const char *rfc;
    const char *kex, *cipher, *mac, *prf;  // OTP's map form
    unsigned in;                            // the versions OTP allows it with
};

const suite SUITES[] = {
#include "ssl_ciphers.inc"
};

// The suites OTP takes from a list given for these versions: TLS 1.3's alone,
// or those of the highest older version listed (and TLS 1.3's beside it).
unsigned suites_allowed(unsigned versions)
{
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

void join(std::string *list, const char *name)
{
    if (!list->empty())
        *list += ':';
    *list += name;
}


// A two-byte suite code: unknown ones are dropped, as OTP drops them.
void add_code(const std::string &code, std::vector<const suite *> *chosen)
{
    if (code.size() != 2)
        return;
    unsigned value = static_cast<unsigned>(static_cast<unsigned char>(code[0])) << 8 |
                     static_cast<unsigned char>(code[1]);
    for (const suite &s : SUITES)
        if (value == s.code)
            chosen->push_back(&s);
}

// The names, forms and codes of a list value; a list holds one kind of them.
std::string split_list(const term &v, std::vector<std::string> *names, std::vector<const term *> *forms,
                       std::vector<const suite *> *chosen)
{
    if (v.items.empty())
        return "";
    const term &first = v.items[0];
    for (const term &c : v.items) {
        if (!(c.k == first.k || (is_string(c) && is_string(first))))
            return "client option ciphers mixes forms (names, tuples, maps, codes)";
        if (is_string(c)) {
            if (c.text.find('\0') != std::string::npos)
                return "client option ciphers holds a zero byte";
            names->push_back(c.text);
        } else if (c.k == kind::binary) {
            add_code(c.text, chosen);
        } else {
            forms->push_back(&c);
        }
    }
    return "";
}

// The suites a value names, in its order: "A:B", or a list of names, forms or codes.
std::string suites_named(const term &v, std::vector<const suite *> *chosen)
{
    std::vector<const term *> forms;
    std::vector<std::string> names;
    if (v.k == kind::string) {
        if (v.text.find('\0') != std::string::npos)
            return "client option ciphers holds a zero byte";
        size_t start = 0;
        while (start <= v.text.size()) {
            size_t end = std::min(v.text.find(':', start), v.text.size());
            if (end > start)
                names.push_back(v.text.substr(start, end - start));
            start = end + 1;
        }
    } else {
        std::string why = split_list(v, &names, &forms, chosen);
        if (!why.empty())
            return why;
    }
    for (const std::string &n : names) {
        const suite *s = suite_named(n);
        if (s == nullptr)
            return "client option ciphers: unknown cipher suite " + shown(n);
        chosen->push_back(s);
    }
    for (const term *f : forms) {
        const suite *s = suite_of_form(*f);
        if (s == nullptr)
            return "client option ciphers: no cipher suite has the form given";
        chosen->push_back(s);
    }
    return "";
}

}  // namespace

// Names must be known, suites of other versions are dropped, and a list left
// empty means OTP's defaults.
std::string resolve_ciphers(const term *v, unsigned versions, tls_options *o)
{
    unsigned allowed = suites_allowed(versions);
    std::vector<const suite *> chosen;
    if (v != nullptr) {
        std::string why = suites_named(*v, &chosen);
        if (!why.empty())
            return why;
    }
    o->ciphers.clear();
    o->ciphersuites.clear();
    for (const suite *s : chosen)
        if (s->in & allowed)
            join(s->in & SUITE_TLS13 ? &o->ciphersuites : &o->ciphers, s->name);
    if (o->ciphers.empty() && o->ciphersuites.empty()) {
        if (versions & V13)
            o->ciphersuites = OTP_DEFAULT_TLS13;
        if (versions != V13)
            o->ciphers = OTP_DEFAULT_TLS12;
    }
    return "";
}
