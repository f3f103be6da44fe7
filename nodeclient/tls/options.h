// SPDX-License-Identifier: Apache-2.0
// The client options of the cluster's TLS distribution optfile, or of erl's
// -ssl_dist_opt words, judged as an Erlang node judges its own.
// Errors: 0 success, -1 failure with the reason in an out-parameter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// How the node's certificate is checked against CRLs ({crl_check, ...}).
enum crl_mode { CRL_OFF, CRL_PEER, CRL_CHAIN, CRL_BEST_EFFORT };

// The client options of an optfile, as the transport uses them: what an Erlang
// node given the same file would do, already worked out (versions, suites).
struct tls_options {
    std::string certfile, keyfile, password;  // keyfile "" : the key is in certfile
    std::string cert_der, key_der;            // {cert, DER} and {key, {Type, DER}} instead of files
    std::string cacertfile;
    std::vector<std::string> cacerts;  // {cacerts, [DER]}: replaces cacertfile
    bool cacerts_given = false;
    bool verify = true;       // only {verify, verify_none} turns the peer check off
    int depth = 10;           // intermediate CAs allowed, as OTP counts them
    std::string ciphers;      // TLS 1.2 and older: exact suite names, OpenSSL's, ':' between
    std::string ciphersuites; // TLS 1.3 suites, the same way
    int min_version = 0;      // TLS1_2_VERSION, ...: the highest run of versions listed
    int max_version = 0;
    bool sni = true;          // {server_name_indication, disable}: none sent
    std::string sni_host;     // a name given in the file; empty: the node's host
    crl_mode crl = CRL_OFF;
    std::string crl_dir;      // {crl_cache, {ssl_crl_hash_dir, {internal, [{dir, D}]}}}
};

// Reads an optfile's text ([{server, Opts}, {client, Opts}].) into *out.
// 0, or -1 with the reason (without the file's name) in *error.
int parse_ssl_optfile(std::string_view text, tls_options *out, std::string *error);

// The same from the words of erl's -ssl_dist_opt ("client_certfile F
// client_verify verify_peer ..."): 0, or -1 with the reason in *error.
int parse_ssl_dist_opt(std::string_view words, tls_options *out, std::string *error);
