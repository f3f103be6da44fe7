// TLS distribution inside its module: the client options of the cluster's
// optfile and the OpenSSL transport built from them. Internal to the module,
// and to the tests and fuzz targets of the optfile reader.
// Errors: 0 or more success, -1 failure with the reason in an out-parameter.
#pragma once

#include <string>
#include <string_view>

#include <ei.h>

// The client options of an optfile, as the transport uses them.
struct tls_options {
    std::string certfile, keyfile, password, cacertfile;
    bool verify = true;       // only {verify, verify_none} turns the peer check off
    int depth = -1;           // -1: OpenSSL's default
    std::string ciphers;      // TLS 1.2 cipher list, OpenSSL syntax
    std::string ciphersuites; // TLS 1.3 suites
    int min_version = 0;      // TLS1_2_VERSION, ...; 0: OpenSSL's default
    int max_version = 0;
    bool sni = true;          // {server_name_indication, disable}: none sent
    std::string sni_host;     // a name given in the file; empty: the node's host
};

// Reads an optfile's text ([{server, Opts}, {client, Opts}].) into *out.
// 0, or -1 with the reason (without the file's name) in *error.
int parse_ssl_optfile(std::string_view text, tls_options *out, std::string *error);
