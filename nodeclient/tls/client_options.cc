// SPDX-License-Identifier: Apache-2.0
// The cluster's TLS distribution optfile, [{server, Opts}, {client, Opts}].,
// read as the nodes read it; the tools take the client options and judge them
// as OTP's client does (versions, suites, option dependencies), so that a tool
// reaches a node when an Erlang node given the file would.
#include <openssl/ssl.h>

#include "cipher_suites.h"
#include "client_options.h"

namespace {

// One client option: "" when taken, else the reason it is refused.
std::string judge_option(const term &opt, tls_options *o, pending *p)
{
    if (opt.k != kind::tuple || opt.items.size() != 2 || opt.items[0].k != kind::atom)
        return "client options must be {Name, Value} pairs";
    const std::string key = shown(opt.items[0].text);
    const term &v = opt.items[1];
    const option_row *row = client_option_row(opt.items[0].text);
    if (row == nullptr)
        return "unknown client option " + key;
    if (row->apply != nullptr)
        return row->apply(v, key, o, p);
    verdict what = row->otherwise;
    for (const value_rule &r : row->rules) {
        if (r.check == nullptr || !r.check(v))
            continue;
        what = r.then;
        if (r.needs != 0)
            p->needs.emplace_back(key, r.needs);
        break;
    }
    switch (what) {
    case verdict::applied:
    case verdict::no_effect:
    case verdict::socket: return "";
    case verdict::server_option: return "client option " + key + " is a server option: Erlang refuses it in a client too";
    case verdict::not_honoured: return "client option " + key + " is not supported by the tools";
    case verdict::bad_value: return "bad value of client option " + key;
    case verdict::unknown: break;
    }
    return "unknown client option " + key;
}

// The OpenSSL range of the versions listed: OpenSSL offers one range, and
// from a list with a gap it would take the lowest run, so the highest run is
// kept, the versions of the gap stay closed, and those below it are not offered.
void version_range(unsigned versions, tls_options *o)
{
    static const int number[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
    int top = 3;
    while (!(versions & (1u << top)))
        top--;
    int bottom = top;
    while (bottom > 0 && (versions & (1u << (bottom - 1))))
        bottom--;
    o->min_version = number[bottom];
    o->max_version = number[top];
}

// crl_check with its crl_cache: the CRLs come from a directory, never the network.
std::string crl_directory(const pending &p, tls_options *o)
{
    if (p.crl_cache != nullptr && o->crl != CRL_OFF) {
        const term &c = *p.crl_cache;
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
    return "";
}

// What depends on the whole list: the versions and the suites, the CRLs, the CAs.
std::string finish(const pending &p, tls_options *o)
{
    // Without versions, OTP's distribution offers TLS 1.2 alone.
    unsigned versions = p.versions != 0 ? p.versions : static_cast<unsigned>(V12);
    for (const auto &need : p.needs)
        if (!(versions & need.second))
            return "client option " + need.first + " does not apply to the versions given (Erlang refuses it)";
    std::string why = resolve_ciphers(p.ciphers, versions, o);
    if (!why.empty())
        return why;
    // TLS 1.2 left without suites: a node that speaks only older versions
    // finds nothing to choose, as OTP's does; OpenSSL needs a suite to offer
    // a version, so that one is not offered at all. (TLS 1.3 without suites
    // stays offered, as OTP offers it: a node of TLS 1.3 picks it and fails.)
    if (o->ciphers.empty())
        versions &= V13;
    version_range(versions, o);
    why = crl_directory(p, o);
    if (!why.empty())
        return why;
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

// The reason a parsed optfile has not the optfile's shape, or "" with its client part.
std::string client_part(const term &top, const term **client)
{
    const char *shape = "expected [{server, Options}, {client, Options}]";
    if (top.k != kind::list)
        return shape;
    bool have_server = false;
    for (const term &part : top.items) {
        if (part.k != kind::tuple || part.items.size() != 2 || part.items[0].k != kind::atom ||
            part.items[1].k != kind::list)
            return shape;
        const std::string &role = part.items[0].text;
        if (role == "client") {
            if (*client != nullptr)
                return "client options given twice";
            *client = &part.items[1];
        } else if (role == "server") {
            if (have_server)
                return "server options given twice";
            have_server = true;  // the nodes' own part: not the tools' business
        } else {
            return "unknown part " + shown(role) + " (expected server or client)";
        }
    }
    if (*client == nullptr)
        return "no {client, Options}: the tools connect as clients";
    return "";
}

}  // namespace

std::string text_of(const term &v, const std::string &key, bool binary_too, bool may_be_empty, std::string *out)
{
    if (!(is_string(v) || (binary_too && v.k == kind::binary)))
        return "bad value of client option " + key;
    if (v.text.find('\0') != std::string::npos)
        return "client option " + key + " holds a zero byte";
    if (v.text.empty() && !may_be_empty)
        return "client option " + key + " is empty";
    *out = v.text;
    return "";
}

std::string judge_client(const term &client, tls_options *out)
{
    tls_options o;
    pending p;
    std::vector<std::string> seen;
    for (const term &opt : client.items) {
        if (opt.k == kind::tuple && !opt.items.empty() && opt.items[0].k == kind::atom) {
            for (const std::string &key : seen)
                if (key == opt.items[0].text)
                    return "client option " + shown(key) + " given twice";
            seen.push_back(opt.items[0].text);
        }
        std::string why = judge_option(opt, &o, &p);
        if (!why.empty())
            return why;
    }
    std::string why = finish(p, &o);
    if (!why.empty())
        return why;
    *out = std::move(o);
    return "";
}

int parse_ssl_optfile(std::string_view text, tls_options *out, std::string *error)
{
    term top;
    if (read_term_file(text, &top, error) < 0)
        return -1;
    const term *client = nullptr;
    std::string why = client_part(top, &client);
    if (why.empty())
        why = judge_client(*client, out);
    if (why.empty())
        return 0;
    *error = why;
    return -1;
}
