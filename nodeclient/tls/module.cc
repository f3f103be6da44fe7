// SPDX-License-Identifier: Apache-2.0
// The TLS module's one entry (nodetools_tls.so): the process's TLS set-up from
// the settings the environment names, handed to the tool that loaded it.
#include <cstdio>
#include <string>

#include "module.h"

// The TLS transport from the optfile or the -ssl_dist_opt words the environment
// names, or the reason the settings are refused.
extern "C" int nodetools_tls_start(const tls_link *link, tls_start *out)
{
    if (link == nullptr || link->version != TLS_LINK_VERSION || link->size != sizeof(tls_link) ||
        link->setup_size != sizeof(link_setup)) {
        std::snprintf(out->error, sizeof out->error, "nodetools_tls.so: built for another version of the tools");
        return -1;
    }
    std::string why;
    int rc = tls_process_start(link, &why);
    if (rc <= 0) {
        if (rc < 0)
            std::snprintf(out->error, sizeof out->error, "%s", why.c_str());
        return rc;
    }
    const tls_process &p = tls_this_process();
    // As OTP logs it: a weakened check is never silent.
    if (!p.options.verify)
        std::snprintf(out->notice, sizeof out->notice,
                      "%s: warning: {verify, verify_none}: the nodes' certificates are not checked", p.source.c_str());
    out->callbacks = p.callbacks;
    return 1;
}
