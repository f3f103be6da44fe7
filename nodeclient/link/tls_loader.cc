// SPDX-License-Identifier: Apache-2.0
// TLS lives in a module of its own (nodetools_tls.so, linked with libssl), loaded
// only when the cluster's TLS settings are named: a plain run never loads
// OpenSSL. It sits beside the tool in the build tree, in ../libexec/nodetools
// once installed (no library directory: nothing for ldconfig).
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "tls_module.h"

namespace {

bool named(const char *variable)
{
    const char *value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

}  // namespace

int tls_transport(ei_socket_callbacks **callbacks, link_failure *why)
{
    if (!named("NODETOOLS_SSL_DIST_OPTFILE") && !named("NODETOOLS_SSL_DIST_OPT"))
        return 0;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
    dir.erase(dir.find_last_of('/') + 1);
    void *module = nullptr;
    for (const char *where : {"nodetools_tls.so", "../libexec/nodetools/nodetools_tls.so"})
        if ((module = dlopen((dir + where).c_str(), RTLD_NOW | RTLD_LOCAL)) != nullptr)
            break;
    auto start = module ? reinterpret_cast<tls_start_fn *>(dlsym(module, "nodetools_tls_start")) : nullptr;
    if (start == nullptr) {
        const char *optfile = std::getenv("NODETOOLS_SSL_DIST_OPTFILE");
        why->cause = std::string(optfile != nullptr && *optfile != '\0' ? optfile : "NODETOOLS_SSL_DIST_OPT") +
                     ": TLS distribution is not available: " + dlerror();
        return INIT_BAD_SETTINGS;
    }
    static const tls_link link = {
        TLS_LINK_VERSION, sizeof(tls_link), sizeof(link_setup), net_setuptime_ms(), net_ticktime_ms(),
        clock_ms, transport_wait, tcp_open_socket, tcp_connect_bounded, tcp_tune,
    };
    tls_start out;
    int rc = start(&link, &out);
    why->notice = out.notice;
    if (rc < 0) {
        why->cause = out.error;
        return INIT_BAD_SETTINGS;
    }
    *callbacks = out.callbacks;
    return rc;
}
