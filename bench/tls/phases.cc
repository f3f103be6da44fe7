// SPDX-License-Identifier: Apache-2.0
// The parts of a one-call TLS run's client CPU, each on its own, with the
// same certificates as the run: loading libssl, OpenSSL's start (with and
// without openssl.cnf), the context, reading the files, and the client's side
// of a handshake (against an in-process server, TLS 1.3, mutual certificates).
// Each part is timed in a fresh process (the first time is what a run pays).
// Usage: tls_phases PKI_DIR PART    PART: init_config, init, context, files, handshake
//        tls_load                    (loading libssl)
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

static double cpu_ms()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

#ifndef LOAD_ONLY
static SSL_CTX *context(bool client)
{
    SSL_CTX *c = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    return c;
}

static void files(SSL_CTX *c, const std::string &dir, const char *who)
{
    std::string pem = dir + "/" + who + ".pem", key = dir + "/" + who + ".key", ca = dir + "/ca.pem";
    if (!SSL_CTX_load_verify_locations(c, ca.c_str(), nullptr) ||
        !SSL_CTX_use_certificate_chain_file(c, pem.c_str()) ||
        !SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM)) {
        std::fprintf(stderr, "cannot load %s\n", pem.c_str());
        std::exit(1);
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
}

#endif

#ifdef LOAD_ONLY
// Built apart, without OpenSSL linked: what loading libssl and libcrypto costs.
int main()
{
    double t0 = cpu_ms();
    if (dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL) == nullptr)
        return 1;
    std::printf("%.3f\n", cpu_ms() - t0);
    return 0;
}
#else
int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    std::string dir = argv[1], part = argv[2];
    double t0 = cpu_ms(), t;
    if (part == "init_config" || part == "init") {
        OPENSSL_init_ssl(part == "init" ? OPENSSL_INIT_NO_LOAD_CONFIG : OPENSSL_INIT_LOAD_CONFIG, nullptr);
        t = cpu_ms() - t0;
    } else {
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        if (part == "context") {
            t0 = cpu_ms();
            SSL_CTX_free(context(true));
            t = cpu_ms() - t0;
        } else if (part == "files") {
            SSL_CTX *c = context(true);
            t0 = cpu_ms();
            files(c, dir, "client");
            t = cpu_ms() - t0;
        } else if (part == "handshake") {
            SSL_CTX *cc = context(true), *sc = context(false);
            files(cc, dir, "client");
            files(sc, dir, "node");
            SSL *client = SSL_new(cc), *server = SSL_new(sc);
            BIO *cb, *sb;
            BIO_new_bio_pair(&cb, 0, &sb, 0);
            SSL_set_bio(client, cb, cb);
            SSL_set_bio(server, sb, sb);
            SSL_set_tlsext_host_name(client, "localhost");
            SSL_set1_host(client, "localhost");
            double spent = 0;
            int c_rc = 0, s_rc = 0;
            for (int round = 0; round < 20 && (c_rc != 1 || s_rc != 1); round++) {
                double a = cpu_ms();
                if (c_rc != 1)
                    c_rc = SSL_connect(client);
                spent += cpu_ms() - a;
                if (s_rc != 1)
                    s_rc = SSL_accept(server);
            }
            if (c_rc != 1 || s_rc != 1) {
                ERR_print_errors_fp(stderr);
                return 1;
            }
            t = spent;
        } else {
            return 2;
        }
    }
    std::printf("%.3f\n", t);
    return 0;
}
#endif
