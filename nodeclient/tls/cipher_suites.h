// SPDX-License-Identifier: Apache-2.0
// OTP's cipher suites (ssl_ciphers.inc) and the {ciphers, V} of a client
// option list resolved against the versions it lists.
// Errors: "" success, else the reason the value is refused.
#pragma once

#include <string>

#include "options.h"
#include "terms.h"

// The versions an option list names, one bit each.
enum { V10 = 1, V11 = 2, V12 = 4, V13 = 8 };

// The suites of {ciphers, V} (nullptr: not given) for the versions listed, as
// OTP takes them, into o->ciphers and o->ciphersuites.
std::string resolve_ciphers(const term *v, unsigned versions, tls_options *o);
