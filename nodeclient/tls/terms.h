// SPDX-License-Identifier: Apache-2.0
// Erlang terms as optfiles write them (atoms, strings, binaries, integers,
// lists, tuples, maps), read into a tree the option judging walks.
// Errors: 0 success, -1 failure with "line N: why" in an out-parameter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class kind { atom, string, binary, integer, list, tuple, map };

struct term {
    kind k = kind::atom;
    std::string text;  // atom name, string or binary bytes
    long long number = 0;
    std::vector<term> items;  // a map's keys and values, alternately
};

// One term ended by a full stop, as file:consult reads a file of one term.
int read_term_file(std::string_view text, term *out, std::string *error);

// One term and nothing after it, as erl reads the value of a -ssl_dist_opt word.
int read_term(std::string_view text, term *out, std::string *error);

// An atom's name for a one-line message: control and non-ASCII bytes as \xNN.
// (Not wire's escaped(), which keeps high bytes and writes \n: these names
// stay ASCII, as the messages that quote them always printed them.)
std::string shown(std::string_view name);

bool is_atom(const term &t, std::string_view name);
bool is_boolean(const term &t);
bool is_string(const term &t);  // "" reads as []
bool is_int(const term &t, long long lo, long long hi);
bool is_binary_list(const term &t, bool nonempty_items);
