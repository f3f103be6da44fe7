// SPDX-License-Identifier: Apache-2.0
// The judging of a client option list: one row per option of OTP's client
// options, saying how its value is checked, the versions it needs and what
// the tools do with it; the README's option table follows these rows.
// Errors: "" success, else the reason the option list is refused.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "terms.h"

// What the tools do with an option, once its value is judged.
enum class verdict {
    applied,        // taken into tls_options (the row's apply says how)
    no_effect,      // accepted: it changes nothing one client connection checks
    socket,         // accepted: Erlang gives it to the TCP socket, the tools keep their own settings
    server_option,  // refused: Erlang refuses it in a client too
    not_honoured,   // refused: the tools cannot honour it, and skipping it could change the verdict
    bad_value,      // refused: "bad value of client option X"
    unknown,        // refused: "unknown client option X"
};

// What the rest of the list decides for an option: the versions it needs one
// of, and the values of ciphers and crl_cache, judged once the list is read.
struct pending {
    unsigned versions = 0;  // V10 | ...; 0: versions not given
    std::vector<std::pair<std::string, unsigned>> needs;  // option, versions it needs one of
    const term *ciphers = nullptr;
    const term *crl_cache = nullptr;
};

// One value an option may take: the check it must pass, what the tools then
// do, and the versions it then needs one of (0: any).
struct value_rule {
    bool (*check)(const term &v);  // nullptr: any value
    verdict then;
    unsigned needs;
};

struct option_row {
    const char *name;
    // An applied option: checks and stores its value, "" or the reason it is refused.
    std::string (*apply)(const term &v, const std::string &key, tls_options *o, pending *p);
    value_rule rules[2];  // any other option: the first rule whose check passes decides,
    verdict otherwise;    // and this when none does
};

// The rows, one per option; nullptr for a name OTP's client does not take.
const option_row *client_option_row(std::string_view name);
const option_row *client_option_rows(size_t *count);

// A text value: an Erlang string (or a binary where OTP takes one). Bytes that
// would be cut (a zero) or a name that says nothing ("") are refused here.
std::string text_of(const term &v, const std::string &key, bool binary_too, bool may_be_empty, std::string *out);

// The client options of a parsed list into *out: "" or the reason.
std::string judge_client(const term &client, tls_options *out);
