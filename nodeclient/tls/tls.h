// SPDX-License-Identifier: Apache-2.0
// TLS distribution inside its module: the client options of the cluster's
// optfile and the OpenSSL transport built from them. Internal to the module,
// and to the tests and fuzz targets of the optfile reader.
// Errors: 0 or more success, -1 failure with the reason in an out-parameter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <ei.h>

#include "options.h"

// Why a TLS handshake failed, in the operator's terms: which side refused and
// why, from what OpenSSL reports. verify: the check of the node's certificate
// (X509_V_OK when it passed or was not made); alert_received, alert_sent: the
// TLS alert's description code, -1 when none; ssl_error: SSL_get_error's;
// sent_certificate: the tools had a certificate to send; errors: OpenSSL's
// error queue as text; host: the name the node must have.
std::string tls_failure_reason(long verify, int alert_received, int alert_sent, int ssl_error, bool sent_certificate,
                               const std::string &errors, const std::string &host);
