// SPDX-License-Identifier: Apache-2.0
// The TLS module's parts (nodeclient_tls), for its entry (module.cc) and for the
// tests and fuzz targets that link them: the process's TLS set-up (the settings,
// the OpenSSL context built from them, the library's link table, ei's callbacks
// over them; context.cc), and the connections those callbacks run (callbacks.cc).
// What belongs to one connection (its alerts, why it failed) stays with it.
//
// Errors inside the module: an int, 0 or more for success, -1 for a failure whose
// reason the function writes to its last parameter (std::string *why); nothing
// is kept for a later call. ei's callbacks answer as ei asks them: 0 or an errno.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "tls.h"
#include "tls_module.h"

struct tls_ctx_free {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

// The process's TLS set-up: built by the start, read by every connection.
struct tls_process {
    const tls_link *link = nullptr;  // the library's bounds and TCP primitives
    std::string source;              // the optfile, or the variable the settings came from
    tls_options options;             // the settings the context was built from
    std::unique_ptr<SSL_CTX, tls_ctx_free> context;
    ei_socket_callbacks *callbacks = nullptr;  // ei's callbacks over the context
};

// The process's one set-up.
tls_process &tls_this_process();

// ---- The settings and the context (context.cc) -------------------------------

// Sets up the process's TLS with link from the settings the environment names
// (NODETOOLS_SSL_DIST_OPTFILE, or the words of NODETOOLS_SSL_DIST_OPT): 1 when
// they are good, 0 when none is named, -1 with *why ("SOURCE: REASON").
int tls_process_start(const tls_link *link, std::string *why);

// Builds p->context from p->options: 0, or -1 with *why (without the source).
int tls_context_build(tls_process *p, std::string *why);

// OpenSSL's reasons for the last failure, the root cause first; its queue emptied.
std::string openssl_reason();

// ---- The connections: ei's callbacks over OpenSSL (callbacks.cc) -------------

// The callbacks, for the process's set-up (tls_this_process()).
ei_socket_callbacks *tls_callbacks();
