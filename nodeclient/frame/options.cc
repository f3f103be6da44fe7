// SPDX-License-Identifier: Apache-2.0
// The option scanner: getopt without permutation, with state shared by the process.
#include <cstring>

#include "frame.h"

// Scans argv one option letter at a time, like getopt without permutation: the place is kept in
// the process-wide opt_index and in opt_cursor, so a caller loops until -1 and then finds the
// operands from opt_index on, scanning stopping at the first non-option or after "--".
int opt_index = 1;
char *opt_arg = nullptr;
int opt_char = 0;
int opt_err = 1;

// The rest of a grouped element such as "-abc"; empty means the next call starts on a new argv
// element.
static const char *opt_cursor = "";

int scan_option(int argc, char *const argv[], const char *option_string)
{
    if (*opt_cursor == '\0') {
        if (opt_index >= argc || argv[opt_index][0] != '-') {
            opt_cursor = "";
            return -1;
        }
        opt_cursor = argv[opt_index] + 1;
        if (*opt_cursor == '\0') {
            opt_cursor = argv[opt_index];  // a lone "-": scanned as the letter '-'
        } else if (*opt_cursor == '-') {
            opt_index++;
            opt_cursor = "";
            return -1;
        }
    }
    opt_char = static_cast<unsigned char>(*opt_cursor++);
    const char *spec = opt_char == ':' ? nullptr : std::strchr(option_string, opt_char);
    if (spec == nullptr) {
        // A lone "-" not listed stays put: opt_index still points at it as the first operand.
        if (opt_char == '-')
            return -1;
        if (*opt_cursor == '\0')
            opt_index++;
        if (opt_err && option_string[0] != ':')
            std::fprintf(stderr, "%s: illegal option -- %c\n", argv[0], opt_char);
        return '?';
    }
    if (spec[1] != ':') {
        opt_arg = nullptr;
        if (*opt_cursor == '\0')
            opt_index++;
        return opt_char;
    }
    // The argument is the rest of this element ("-ofile") or the whole next one ("-o file").
    if (*opt_cursor != '\0') {
        opt_arg = const_cast<char *>(opt_cursor);
    } else if (++opt_index >= argc) {
        opt_cursor = "";
        if (opt_err)
            std::fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], opt_char);
        return option_string[0] == ':' ? ':' : '?';
    } else {
        opt_arg = argv[opt_index];
    }
    opt_cursor = "";
    opt_index++;
    return opt_char;
}
