// SPDX-License-Identifier: Apache-2.0
// The seam between the library and its TLS module (nodetools_tls.so): the tool
// hands the module this table when it loads it, and the module calls nothing in
// the tool by name. A module built from another version of this header refuses
// the table.
#pragma once

#include <cstddef>

#include "transport.h"

enum { TLS_LINK_VERSION = 1 };

// What the library lends the module: its bounds and TCP primitives.
struct tls_link {
    int version;         // TLS_LINK_VERSION
    size_t size;         // sizeof(tls_link)
    size_t setup_size;   // sizeof(link_setup)
    unsigned setuptime_ms, ticktime_ms;
    long long (*clock_ms)();
    int (*wait)(link_setup *s, int fd, short events, unsigned tmo_ms);
    int (*open_socket)(const sockaddr *addr);
    int (*connect)(link_setup *s, int fd, const sockaddr *addr, socklen_t len, unsigned tmo_ms);
    int (*tune)(int fd);
};

// What the module gives back.
struct tls_start {
    ei_socket_callbacks *callbacks = nullptr;  // the TLS transport, when one is configured
    char error[1024] = "";                     // why the settings were refused: "FILE: REASON"
    char notice[512] = "";                     // a line for every run (a weakened check), or empty
};

// The module's one entry: 1 with out->callbacks, 0 when no TLS is configured,
// -1 with out->error when the settings are refused (or the table is not this version's).
extern "C" int nodetools_tls_start(const tls_link *link, tls_start *out);
typedef int tls_start_fn(const tls_link *link, tls_start *out);
