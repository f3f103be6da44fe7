// SPDX-License-Identifier: Apache-2.0
// Why a TLS handshake failed, in the operator's terms: which side refused and why.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "tls.h"

// What a check of the node's certificate found, in the file's terms.
static std::string verify_hint(long verify, const std::string &host)
{
    // Expiry and not-yet-valid give an empty hint, so the caller adds no parentheses; OpenSSL's
    // own text for them already says what is wrong. host appears only in the mismatch and default
    // texts.
    switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "it does not name " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return "";
    case X509_V_ERR_CERT_REVOKED: return "by a CRL of the crl_cache directory";
    case X509_V_ERR_UNABLE_TO_GET_CRL: return "no CRL of its CA in the crl_cache directory";
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID: return "the CRL in the crl_cache directory is out of date";
    case X509_V_ERR_CERT_CHAIN_TOO_LONG: return "more intermediate CAs than depth allows";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED: return "no CA of cacertfile signed it";
    default: return "it must be signed by a CA of cacertfile, be valid now and name " + host;
    }
}

// A TLS alert's name (OpenSSL 3.0 knows no TLS 1.3 ones).
static std::string alert_name(int alert)
{
    // Searched in order; an alert missing from the table comes back as its number, e.g. 99 gives
    // "alert 99".
    static const std::pair<int, const char *> names[] = {
        {10, "unexpected message"}, {20, "bad record MAC"}, {22, "record overflow"}, {40, "handshake failure"},
        {42, "bad certificate"}, {43, "unsupported certificate"}, {44, "certificate revoked"},
        {45, "certificate expired"}, {46, "certificate unknown"}, {47, "illegal parameter"}, {48, "unknown CA"},
        {49, "access denied"}, {50, "decode error"}, {51, "decrypt error"}, {70, "protocol version"},
        {71, "insufficient security"}, {80, "internal error"}, {86, "inappropriate fallback"}, {90, "user canceled"},
        {109, "missing extension"}, {110, "unsupported extension"}, {112, "unrecognized name"},
        {113, "bad certificate status response"}, {115, "unknown PSK identity"}, {116, "certificate required"},
        {120, "no application protocol"},
    };
    for (const auto &n : names)
        if (n.first == alert)
            return n.second;
    return "alert " + std::to_string(alert);
}

// What a TLS alert from the node says about the tools' side.
static const char *alert_hint(int alert, bool sent_certificate)
{
    // Checked before the switch: handshake failure (40) from a node the tools sent no certificate
    // gets the certificate hint, and with a certificate sent it falls to the switch's cipher hint.
    if (!sent_certificate && (alert == SSL3_AD_HANDSHAKE_FAILURE || alert == TLS13_AD_CERTIFICATE_REQUIRED))
        return "it requires a certificate: the optfile gives no certfile";
    switch (alert) {
    case SSL3_AD_BAD_CERTIFICATE:
    case SSL3_AD_UNSUPPORTED_CERTIFICATE:
    case SSL3_AD_CERTIFICATE_UNKNOWN: return "it does not accept the tools' certificate";
    case TLS1_AD_UNKNOWN_CA: return "it does not trust the CA that signed the tools' certificate";
    case SSL3_AD_CERTIFICATE_EXPIRED: return "the tools' certificate has expired";
    case SSL3_AD_CERTIFICATE_REVOKED: return "the tools' certificate is revoked";
    case SSL3_AD_HANDSHAKE_FAILURE: return "no cipher suite or other setting in common";
    case TLS1_AD_PROTOCOL_VERSION: return "no TLS version in common";
    case TLS1_AD_INSUFFICIENT_SECURITY: return "no cipher suite in common strong enough for it";
    default: return "";
    }
}

// The causes are tried in a fixed order: a failed certificate check, then an alert received, then
// one sent, then an early close; a negative alert value stands for none.
std::string tls_failure_reason(long verify, int alert_received, int alert_sent, int ssl_error, bool sent_certificate,
                               const std::string &errors, const std::string &host)
{
    if (verify != X509_V_OK) {
        std::string hint = verify_hint(verify, host);
        return std::string("the tools refused the node's certificate: ") + X509_verify_cert_error_string(verify) +
               (hint.empty() ? "" : " (" + hint + ")");
    }
    if (alert_received >= 0) {
        std::string hint = alert_hint(alert_received, sent_certificate);
        return "the node refused the TLS connection: " + alert_name(alert_received) +
               (hint.empty() ? "" : " (" + hint + ")");
    }
    // The hint comes from searching OpenSSL's error text, the first match winning; the last test
    // is loose, matching any text with "version" in it.
    if (alert_sent >= 0) {
        const char *why = errors.find("wrong cipher returned") != std::string::npos
                              ? " (the node chose a cipher suite the optfile does not allow)"
                          : errors.find("no ciphers available") != std::string::npos
                              ? " (the optfile allows no cipher suite of the TLS version the node chose)"
                          : errors.find("unsupported protocol") != std::string::npos ||
                                  errors.find("version") != std::string::npos
                              ? " (the node chose a TLS version the optfile does not list)"
                              : "";
        return "the tools ended the TLS handshake: " + errors + why;
    }
    // A syscall error, a clean close or an unexpected EOF during the handshake is all read as the
    // node having hung up.
    if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN ||
        errors.find("unexpected eof") != std::string::npos)
        return "the node closed the connection during the TLS handshake: it may not run TLS distribution";
    // Nothing above matched, so only OpenSSL's own reasons are given.
    return "TLS handshake failed: " + errors;
}
