// SPDX-License-Identifier: Apache-2.0
// The process's TLS set-up: the settings the environment names (the cluster's
// optfile, or erl's -ssl_dist_opt words) and the OpenSSL client context built
// from them.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "module.h"

enum { OPTFILE_MAX = 1 << 20 };

tls_process &tls_this_process()
{
    static tls_process process;
    return process;
}

std::string openssl_reason()
{
    std::string out;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        const char *r = ERR_reason_error_string(e);
        std::string reason = r != nullptr ? r : "error " + std::to_string(ERR_GET_REASON(e));
        if (out.find(reason) == std::string::npos)
            out += (out.empty() ? "" : ", ") + reason;
    }
    return out.empty() ? "unknown error" : out;
}

namespace {

int refuse(std::string *why, std::string reason)
{
    *why = std::move(reason);
    return -1;
}

int read_optfile(const char *path, std::string *out, std::string *why)
{
    // A FIFO would hold the tool; a device is no optfile.
    struct stat st;
    if (stat(path, &st) != 0)
        return refuse(why, std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse(why, "not a regular file");
    if (st.st_size > OPTFILE_MAX)
        return refuse(why, "larger than 1 MiB");
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "rb"), std::fclose);
    if (!f)
        return refuse(why, std::strerror(errno));
    // One byte more than stat saw: a file that grew meanwhile is read whole or refused.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t n = std::fread(&text[0], 1, text.size(), f.get());
    if (std::ferror(f.get()))
        return refuse(why, std::strerror(errno));
    if (n > static_cast<size_t>(st.st_size))
        return refuse(why, "changed while being read");
    text.resize(n);
    *out = std::move(text);
    return 0;
}

// A file OpenSSL could not load: the plain cause when it cannot be opened at all.
int refuse_file(const char *option, const std::string &path, std::string *why)
{
    int err = errno;
    std::string reason = openssl_reason();
    if (access(path.c_str(), R_OK) != 0)
        reason = std::strerror(errno);
    else if (reason == "unknown error" && err != 0)
        reason = std::strerror(err);
    return refuse(why, std::string(option) + " " + path + ": " + reason);
}

// OpenSSL's password callback; password: the settings' (a std::string).
int key_password(char *buf, int size, int, void *password)
{
    const std::string &p = *static_cast<const std::string *>(password);
    int n = static_cast<int>(p.size());
    if (n >= size)
        return -1;
    std::memcpy(buf, p.data(), static_cast<size_t>(n));
    return n;
}

// {crl_check, best_effort}: a certificate whose CRL is not found passes, a revoked one does not.
int crl_best_effort(int ok, X509_STORE_CTX *store)
{
    int e = X509_STORE_CTX_get_error(store);
    if (!ok && (e == X509_V_ERR_UNABLE_TO_GET_CRL || e == X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER))
        return 1;
    return ok;
}

// The CRLs of an ssl_crl_hash_dir directory: files HASH.rN (HASH: the issuer
// name's, as openssl x509 -hash prints it), PEM or DER; one that does not
// parse is passed over, as OTP passes it over. Certificates there are no
// trust anchors, so OpenSSL's own directory lookup is not used.
int load_crls(X509_STORE *store, const std::string &dir, std::string *why)
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return refuse(why, "crl_cache directory " + dir + ": " + std::strerror(errno));
    while (dirent *e = readdir(d.get())) {
        const char *name = e->d_name, *dot = std::strchr(name, '.');
        if (dot == nullptr || dot - name != 8 || dot[1] != 'r' || dot[2] == '\0' ||
            std::strspn(dot + 2, "0123456789") != std::strlen(dot + 2))
            continue;
        std::string path = dir + "/" + name;
        std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_file(path.c_str(), "rb"), BIO_free);
        if (!bio)
            continue;
        std::unique_ptr<X509_CRL, void (*)(X509_CRL *)> crl(
            PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr), X509_CRL_free);
        if (!crl && BIO_reset(bio.get()) == 0)
            crl.reset(d2i_X509_CRL_bio(bio.get(), nullptr));
        if (crl)
            X509_STORE_add_crl(store, crl.get());
        ERR_clear_error();
    }
    return 0;
}

// Whether the first private key in the file is encrypted (PKCS#8's ENCRYPTED
// PRIVATE KEY, or the old PEM encryption's Proc-Type: 4,ENCRYPTED header).
bool encrypted_key(BIO *bio)
{
    bool encrypted = false;
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    if (BIO_reset(bio) != 0)
        return false;
    while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        std::string_view n(name);
        bool key = n.size() >= 11 && n.substr(n.size() - 11) == "PRIVATE KEY";
        encrypted = key && (n == "ENCRYPTED PRIVATE KEY" || std::strstr(header, "ENCRYPTED") != nullptr);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (key)
            break;
    }
    ERR_clear_error();
    return encrypted;
}

// The key of keyfile, decrypted with the file's password. A key in the old PEM
// encryption names its cipher, which OpenSSL looks up in the table of names the
// start left out: the usual ones are added when a key turns out to need them.
// An encrypted key that does not decode was decrypted with a wrong or missing
// password (none is tried as empty): OpenSSL says "bad decrypt" when the padding
// shows it and names some encoding fault the few times the padding happens to
// pass, so the reason is always the first.
int use_key_file(tls_process *p, const std::string &keyfile, std::string *why)
{
    void *password = &p->options.password;
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_file(keyfile.c_str(), "r"), BIO_free);
    if (!bio)
        return refuse_file("keyfile", keyfile, why);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, key_password, password), EVP_PKEY_free);
    if (!key && BIO_reset(bio.get()) == 0) {
        ERR_clear_error();
        for (const EVP_CIPHER *e : {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc(), EVP_des_ede3_cbc()})
            EVP_add_cipher(e);
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, key_password, password));
    }
    if (!key) {
        std::string reason = openssl_reason();
        if (encrypted_key(bio.get()))
            reason = "bad decrypt";
        return refuse(why, "keyfile " + keyfile + ": " + reason);
    }
    if (SSL_CTX_use_PrivateKey(p->context.get(), key.get()) != 1)
        return refuse_file("keyfile", keyfile, why);
    return 0;
}

// The CAs the node's certificate must come from, and the CRLs: from the file
// only, never the system's store.
int add_trust(tls_process *p, std::string *why)
{
    const tls_options &o = p->options;
    SSL_CTX *c = p->context.get();
    X509_STORE *store = SSL_CTX_get_cert_store(c);
    if (o.verify && !o.cacertfile.empty() && !SSL_CTX_load_verify_locations(c, o.cacertfile.c_str(), nullptr))
        return refuse_file("cacertfile", o.cacertfile, why);
    for (const std::string &der : o.cacerts) {
        const unsigned char *d = reinterpret_cast<const unsigned char *>(der.data());
        std::unique_ptr<X509, void (*)(X509 *)> x(d2i_X509(nullptr, &d, static_cast<long>(der.size())), X509_free);
        if (!x || !X509_STORE_add_cert(store, x.get()))
            return refuse(why, "cacerts: " + openssl_reason());
    }
    if (o.verify && o.crl != CRL_OFF) {
        if (load_crls(store, o.crl_dir, why) < 0)
            return -1;
        X509_STORE_set_flags(store, o.crl == CRL_PEER ? X509_V_FLAG_CRL_CHECK
                                                      : X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    return 0;
}

// The tools' own certificate and key, when the settings give one.
int add_identity(tls_process *p, std::string *why)
{
    const tls_options &o = p->options;
    SSL_CTX *c = p->context.get();
    SSL_CTX_set_default_passwd_cb(c, key_password);
    SSL_CTX_set_default_passwd_cb_userdata(c, &p->options.password);
    if (!o.cert_der.empty()) {
        const unsigned char *d = reinterpret_cast<const unsigned char *>(o.cert_der.data());
        if (!SSL_CTX_use_certificate_ASN1(c, static_cast<int>(o.cert_der.size()), d))
            return refuse(why, "cert: " + openssl_reason());
    } else if (!o.certfile.empty() && !SSL_CTX_use_certificate_chain_file(c, o.certfile.c_str())) {
        return refuse_file("certfile", o.certfile, why);
    }
    bool have_cert = !o.cert_der.empty() || !o.certfile.empty();
    if (!o.key_der.empty()) {
        const unsigned char *d = reinterpret_cast<const unsigned char *>(o.key_der.data());
        std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> k(
            d2i_AutoPrivateKey(nullptr, &d, static_cast<long>(o.key_der.size())), EVP_PKEY_free);
        if (!k || !SSL_CTX_use_PrivateKey(c, k.get()))
            return refuse(why, "key: " + openssl_reason());
    } else if (have_cert) {
        // OTP's default: the key is in certfile.
        const std::string &keyfile = o.keyfile.empty() ? o.certfile : o.keyfile;
        if (keyfile.empty())
            return refuse(why, "cert without key: give key or keyfile");
        return use_key_file(p, keyfile, why);
    }
    return 0;
}

// Reads the settings source names into p->options: 0, or -1 with *why (without the source).
int read_settings(tls_process *p, bool from_file, const char *source, std::string *why)
{
    p->options = tls_options{};
    if (!from_file)
        return parse_ssl_dist_opt(source, &p->options, why);
    std::string text;
    if (read_optfile(source, &text, why) < 0)
        return -1;
    return parse_ssl_optfile(text, &p->options, why);
}

}  // namespace

int tls_context_build(tls_process *p, std::string *why)
{
    const tls_options &o = p->options;
    // No openssl.cnf: what the optfile says is all there is. Nor the legacy
    // table of every cipher's name (ciphers are fetched from the provider; see
    // use_key_file), or a clean-up at exit.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ATEXIT, nullptr);
    p->context.reset(SSL_CTX_new(TLS_client_method()));
    if (!p->context)
        return refuse(why, "cannot create a TLS context: " + openssl_reason());
    SSL_CTX *c = p->context.get();
    if (!SSL_CTX_set_min_proto_version(c, o.min_version) || !SSL_CTX_set_max_proto_version(c, o.max_version))
        return refuse(why, "versions: " + openssl_reason());
    if (o.min_version < TLS1_2_VERSION)
        SSL_CTX_set_security_level(c, 0);  // TLS 1.0 and 1.1 sign with SHA-1, as OTP allows when listed
    if (!o.ciphers.empty() && !SSL_CTX_set_cipher_list(c, o.ciphers.c_str()))
        return refuse(why, "ciphers: OpenSSL supports none of the TLS 1.2 suites given");
    if (!SSL_CTX_set_ciphersuites(c, o.ciphersuites.c_str()))
        return refuse(why, "ciphers: OpenSSL supports none of the TLS 1.3 suites given");
    SSL_CTX_set_verify_depth(c, o.depth);
    SSL_CTX_set_verify(c, o.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                       o.crl == CRL_BEST_EFFORT ? crl_best_effort : nullptr);
    if (add_trust(p, why) < 0 || add_identity(p, why) < 0)
        return -1;
    // One connection per run: nothing to resume.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return 0;
}

int tls_process_start(const tls_link *link, std::string *why)
{
    const char *file = std::getenv("NODETOOLS_SSL_DIST_OPTFILE");
    const char *words = std::getenv("NODETOOLS_SSL_DIST_OPT");
    bool have_file = file != nullptr && *file != '\0', have_words = words != nullptr && *words != '\0';
    if (have_file && have_words)
        return refuse(why, "NODETOOLS_SSL_DIST_OPTFILE and NODETOOLS_SSL_DIST_OPT are both set: set one");
    if (!have_file && !have_words)
        return 0;
    tls_process &p = tls_this_process();
    p.link = link;
    p.source = have_file ? file : "NODETOOLS_SSL_DIST_OPT";
    p.callbacks = nullptr;
    p.context.reset();
    std::string reason;
    if (read_settings(&p, have_file, have_file ? file : words, &reason) < 0 ||
        tls_context_build(&p, &reason) < 0)
        return refuse(why, p.source + ": " + reason);
    p.callbacks = tls_callbacks();
    return 1;
}
