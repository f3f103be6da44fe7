// SPDX-License-Identifier: Apache-2.0
// erl's -ssl_dist_opt words, name and value pairs, turned into the client
// option list they stand for and judged as an optfile's: server_ words are
// the nodes' own, words of neither side are skipped, in pairs.
#include <cstdlib>

#include "client_options.h"

namespace {

enum { MAX_INTEGER = 1000000000 };  // as the optfile's reader takes an integer

term atom(const std::string &name)
{
    term t;
    t.k = kind::atom;
    t.text = name;
    return t;
}

term string_term(const std::string &bytes)
{
    term t;
    t.k = kind::string;
    t.text = bytes;
    return t;
}

term list_of(term item)
{
    term t;
    t.k = kind::list;
    t.items.push_back(std::move(item));
    return t;
}

// The option a client_ word's value stands for, as erl converts it: 0, or -1
// with the reason; a value that does not read as a term leaves its reason in
// *unread, given once every word is converted.
int option_value(const std::string &name, const std::string &opt, const std::string &value, term *v,
                 std::string *error, std::string *unread)
{
    if (opt == "certfile" || opt == "cacertfile" || opt == "keyfile" || opt == "password") {
        *v = string_term(value);
    } else if (opt == "ciphers") {
        *v = list_of(string_term(value));  // one suite, as erl takes it
    } else if (opt == "verify" || opt == "crl_check" || opt == "reuse_sessions" || opt == "secure_renegotiate" ||
               opt == "ktls") {
        *v = atom(value);
    } else if (opt == "versions") {
        *v = list_of(atom(value));  // one version, as erl takes it
    } else if (opt == "depth" || opt == "hibernate_after") {
        long long number = std::strtoll(value.c_str(), nullptr, 10);  // LLONG_MAX when larger
        if (value.find_first_not_of("0123456789") != std::string::npos || number > MAX_INTEGER) {
            *error = "bad value of " + shown(name) + ": " + shown(value);
            return -1;
        }
        v->k = kind::integer;
        v->number = number;
    } else if (opt == "crl_cache") {
        std::string why;
        if (read_term(value, v, &why) < 0 && unread->empty())
            *unread = "bad value of client_crl_cache: " + why;  // an Erlang term, as erl reads it
    } else {
        *error = "unknown option " + shown(name) + " (erl refuses it too)";
        return -1;
    }
    return 0;
}

}  // namespace

int parse_ssl_dist_opt(std::string_view text, tls_options *out, std::string *error)
{
    std::vector<std::string> words;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find_first_of(" \t\n", pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > pos)
            words.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    if (words.size() % 2 != 0) {
        *error = "an option without a value: " + shown(words.back());
        return -1;
    }
    term client;
    client.k = kind::list;
    std::string unread;
    for (size_t i = 0; i < words.size(); i += 2) {
        const std::string &name = words[i];
        if (name.compare(0, 7, "client_") != 0)
            continue;
        term opt;
        opt.k = kind::tuple;
        opt.items.push_back(atom(name.substr(7)));
        opt.items.emplace_back();
        if (option_value(name, name.substr(7), words[i + 1], &opt.items[1], error, &unread) < 0)
            return -1;
        client.items.push_back(std::move(opt));
    }
    std::string why = unread.empty() ? judge_client(client, out) : unread;
    if (why.empty())
        return 0;
    *error = why;
    return -1;
}
