// SPDX-License-Identifier: Apache-2.0
// TLS distribution: the OpenSSL client context built from the cluster's optfile,
// and ei's socket callbacks over it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <dirent.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "tls.h"
#include "tls_module.h"

enum { OPTFILE_MAX = 1 << 20 };

namespace {

struct ctx_free {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

std::unique_ptr<SSL_CTX, ctx_free> context;
tls_options options;
const char *optfile_path = nullptr;  // the file, or the variable the options came from

const tls_link *lk;    // the library's bounds and TCP primitives, from the tool that loaded us
std::string refusal;  // why the settings were refused

// The alerts of the handshake under way (their description codes; -1: none).
int alert_received = -1, alert_sent = -1;

// OpenSSL's reasons for the last failure, the root cause first, and its queue emptied.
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

// Keeps why the settings are refused (the first reason counts): -1.
int refuse(const std::string &why)
{
    if (refusal.empty())
        refusal = std::string(optfile_path) + ": " + why;
    return -1;
}

int read_optfile(std::string *out)
{
    // A FIFO would hold the tool; a device is no optfile.
    struct stat st;
    if (stat(optfile_path, &st) != 0)
        return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refuse("not a regular file");
    if (st.st_size > OPTFILE_MAX)
        return refuse("larger than 1 MiB");
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(optfile_path, "rb"), std::fclose);
    if (!f)
        return refuse(std::strerror(errno));
    // One byte more than stat saw: a file that grew meanwhile is read whole or refused.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t n = std::fread(&text[0], 1, text.size(), f.get());
    if (std::ferror(f.get()))
        return refuse(std::strerror(errno));
    if (n > static_cast<size_t>(st.st_size))
        return refuse("changed while being read");
    text.resize(n);
    *out = std::move(text);
    return 0;
}

// A file OpenSSL could not load: the plain cause when it cannot be opened at all.
int refuse_file(const char *option, const std::string &path)
{
    int err = errno;
    std::string why = openssl_reason();
    if (access(path.c_str(), R_OK) != 0)
        why = std::strerror(errno);
    else if (why == "unknown error" && err != 0)
        why = std::strerror(err);
    return refuse(std::string(option) + " " + path + ": " + why);
}

int key_password(char *buf, int size, int, void *)
{
    int n = static_cast<int>(options.password.size());
    if (n >= size)
        return -1;
    std::memcpy(buf, options.password.data(), static_cast<size_t>(n));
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
int load_crls(X509_STORE *store, const std::string &dir)
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return refuse("crl_cache directory " + dir + ": " + std::strerror(errno));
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
int use_key_file(SSL_CTX *c, const std::string &keyfile)
{
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_file(keyfile.c_str(), "r"), BIO_free);
    if (!bio)
        return refuse_file("keyfile", keyfile);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, key_password, nullptr), EVP_PKEY_free);
    if (!key && BIO_reset(bio.get()) == 0) {
        ERR_clear_error();
        for (const EVP_CIPHER *e : {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc(), EVP_des_ede3_cbc()})
            EVP_add_cipher(e);
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, key_password, nullptr));
    }
    if (!key) {
        std::string why = openssl_reason();
        if (encrypted_key(bio.get()))
            why = "bad decrypt";
        return refuse("keyfile " + keyfile + ": " + why);
    }
    if (SSL_CTX_use_PrivateKey(c, key.get()) != 1)
        return refuse_file("keyfile", keyfile);
    return 0;
}

void remember_alert(const SSL *, int where, int value)
{
    if (where & SSL_CB_ALERT)
        ((where & SSL_CB_READ) ? alert_received : alert_sent) = value & 0xff;
}

int build_context()
{
    const tls_options &o = options;
    // No openssl.cnf: what the optfile says is all there is. Nor the legacy
    // table of every cipher's name (ciphers are fetched from the provider; see
    // use_key_file), or a clean-up at exit.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ATEXIT, nullptr);
    context.reset(SSL_CTX_new(TLS_client_method()));
    if (!context)
        return refuse("cannot create a TLS context: " + openssl_reason());
    SSL_CTX *c = context.get();
    if (!SSL_CTX_set_min_proto_version(c, o.min_version) || !SSL_CTX_set_max_proto_version(c, o.max_version))
        return refuse("versions: " + openssl_reason());
    if (o.min_version < TLS1_2_VERSION)
        SSL_CTX_set_security_level(c, 0);  // TLS 1.0 and 1.1 sign with SHA-1, as OTP allows when listed
    if (!o.ciphers.empty() && !SSL_CTX_set_cipher_list(c, o.ciphers.c_str()))
        return refuse("ciphers: OpenSSL supports none of the TLS 1.2 suites given");
    if (!SSL_CTX_set_ciphersuites(c, o.ciphersuites.c_str()))
        return refuse("ciphers: OpenSSL supports none of the TLS 1.3 suites given");
    SSL_CTX_set_verify_depth(c, o.depth);
    SSL_CTX_set_verify(c, o.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                       o.crl == CRL_BEST_EFFORT ? crl_best_effort : nullptr);
    SSL_CTX_set_info_callback(c, remember_alert);
    // Trust anchors from the file only: never the system's store.
    X509_STORE *store = SSL_CTX_get_cert_store(c);
    if (o.verify && !o.cacertfile.empty() && !SSL_CTX_load_verify_locations(c, o.cacertfile.c_str(), nullptr))
        return refuse_file("cacertfile", o.cacertfile);
    for (const std::string &der : o.cacerts) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
        std::unique_ptr<X509, void (*)(X509 *)> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
        if (!x || !X509_STORE_add_cert(store, x.get()))
            return refuse("cacerts: " + openssl_reason());
    }
    if (o.verify && o.crl != CRL_OFF) {
        if (load_crls(store, o.crl_dir) < 0)
            return -1;
        X509_STORE_set_flags(store, o.crl == CRL_PEER ? X509_V_FLAG_CRL_CHECK
                                                      : X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    SSL_CTX_set_default_passwd_cb(c, key_password);
    if (!o.cert_der.empty()) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(o.cert_der.data());
        if (!SSL_CTX_use_certificate_ASN1(c, static_cast<int>(o.cert_der.size()), p))
            return refuse("cert: " + openssl_reason());
    } else if (!o.certfile.empty() && !SSL_CTX_use_certificate_chain_file(c, o.certfile.c_str())) {
        return refuse_file("certfile", o.certfile);
    }
    bool have_cert = !o.cert_der.empty() || !o.certfile.empty();
    if (!o.key_der.empty()) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(o.key_der.data());
        std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> k(
            d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(o.key_der.size())), EVP_PKEY_free);
        if (!k || !SSL_CTX_use_PrivateKey(c, k.get()))
            return refuse("key: " + openssl_reason());
    } else if (have_cert) {
        // OTP's default: the key is in certfile.
        const std::string &keyfile = o.keyfile.empty() ? o.certfile : o.keyfile;
        if (keyfile.empty())
            return refuse("cert without key: give key or keyfile");
        if (use_key_file(c, keyfile) < 0)
            return -1;
    }
    // One connection per run: nothing to resume.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return 0;
}

// ---- The transport: ei's socket callbacks over OpenSSL --------------------
// ei is told the callbacks implement every timeout (EI_SCLBK_FLG_FULL_IMPL): a
// select() on the descriptor cannot see bytes OpenSSL has already decrypted.

struct ssl_free {
    void operator()(SSL *s) const { SSL_free(s); }
};

struct tls_conn {
    int fd = -1;
    std::unique_ptr<SSL, ssl_free> ssl;
    bool broken = false;  // a write timed out mid-record: the stream is unusable
    bool tls_up = false;  // the TLS handshake is done; the distribution handshake follows
    link_setup *setup = nullptr;  // until the distribution handshake is complete
};

tls_conn *conn_of(void *ctx)
{
    return static_cast<tls_conn *>(ctx);
}

// A call's limit as a deadline (-1: none, which transport_wait bounds by the tick time).
long long deadline_of(unsigned tmo)
{
    return tmo == EI_SCLBK_INF_TMO ? -1 : lk->clock_ms() + tmo;
}

unsigned left_of(long long deadline)
{
    if (deadline < 0)
        return EI_SCLBK_INF_TMO;
    long long left = deadline - lk->clock_ms();
    return left > 0 ? static_cast<unsigned>(left) : 0;
}


// Why OpenSSL gave up on a connection being set up, in the operator's terms.
// Once TLS is up, only the node's alert is TLS's business: a close there is
// the distribution handshake's (another cookie, say).
void explain(tls_conn *c, int ssl_error)
{
    std::string errors = openssl_reason();
    if (c->tls_up && alert_received < 0)
        return;
    long verify = options.verify ? SSL_get_verify_result(c->ssl.get()) : X509_V_OK;
    const char *host = options.sni_host.empty() ? c->setup->host : options.sni_host.c_str();
    bool sent_certificate = SSL_get_certificate(c->ssl.get()) != nullptr;
    setup_explain(c->setup, tls_failure_reason(verify, alert_received, alert_sent, ssl_error, sent_certificate,
                                               errors, host)
                                .c_str());
}

// After an OpenSSL call that gave rc: 0 to retry once the descriptor is ready
// for what OpenSSL asked, else the errno to give ei. Bytes OpenSSL has already
// decrypted never wait: SSL_read hands them out before asking to read.
int ssl_wait(tls_conn *c, int rc, long long deadline)
{
    int e = SSL_get_error(c->ssl.get(), rc);
    int err;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        err = lk->wait(c->setup, c->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left_of(deadline));
    } else {
        // SSL_ERROR_SYSCALL with errno 0: the node closed without close_notify.
        err = e == SSL_ERROR_SYSCALL && errno != 0 ? errno : e == SSL_ERROR_SSL ? EPROTO : ECONNRESET;
        if (c->setup != nullptr && c->setup->step == STEP_HANDSHAKE && !c->setup->timed_out)
            explain(c, e);
        ERR_clear_error();
    }
    setup_failed(c->setup, err);
    return err;
}

int tls_socket(void **ctx, void *setup_ctx)
{
    auto c = std::make_unique<tls_conn>();
    c->setup = static_cast<link_setup *>(setup_ctx);
    c->fd = lk->open_socket(reinterpret_cast<const sockaddr *>(&c->setup->target));
    if (c->fd < 0)
        return -c->fd;
    // From the start: Nagle would hold the TLS handshake's second write for the
    // node's delayed acknowledgement.
    int one = 1;
    if (setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        int err = errno;
        close(c->fd);
        return err;
    }
    *ctx = c.release();
    return 0;
}

int tls_close(void *ctx)
{
    std::unique_ptr<tls_conn> c(conn_of(ctx));
    if (c->ssl && !c->broken)
        SSL_shutdown(c->ssl.get());  // close_notify if it fits the socket buffer; no wait
    c->ssl.reset();
    return close(c->fd) < 0 ? errno : 0;
}

int tls_listen(void *, void *, int *, int)
{
    return ENOTSUP;
}

int tls_accept(void **, void *, int *, unsigned)
{
    return ENOTSUP;
}

// The node's certificate is checked against the host part of its name, or the
// name the optfile gives for it.
int check_host(SSL *ssl, const char *host)
{
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    unsigned char addr[16];
    if (inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(param, host);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host);
}

int tls_handshake(tls_conn *c, long long deadline)
{
    int flags = fcntl(c->fd, F_GETFL);
    if (flags < 0 || fcntl(c->fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    c->ssl.reset(SSL_new(context.get()));
    alert_received = alert_sent = -1;
    if (!c->ssl || !SSL_set_fd(c->ssl.get(), c->fd))
        return ENOMEM;
    const char *host = options.sni_host.empty() ? c->setup->host : options.sni_host.c_str();
    if (options.sni && *host != '\0' && !SSL_set_tlsext_host_name(c->ssl.get(), host))
        return EINVAL;
    if (options.verify && !check_host(c->ssl.get(), host))
        return EINVAL;
    while (true) {
        int rc = SSL_connect(c->ssl.get());
        if (rc == 1) {
            c->tls_up = true;
            return 0;
        }
        if (int err = ssl_wait(c, rc, deadline)) {
            if (err == ETIMEDOUT) {
                char text[256];
                std::snprintf(text, sizeof text,
                              "the node did not complete the TLS handshake within the set-up time (%u s): it may "
                              "not run TLS distribution, or it is frozen or overloaded",
                              lk->setuptime_ms / 1000);
                setup_explain(c->setup, text);
            }
            return err;
        }
    }
}

// ei passes an IPv4 address; the node may be on IPv6: the set-up's own target
// counts. The TLS handshake is part of the connect, within the set-up time.
int tls_connect(void *ctx, void *, int, unsigned tmo)
{
    tls_conn *c = conn_of(ctx);
    long long deadline = deadline_of(tmo);
    link_setup *s = c->setup;
    setup_step_reached(s, STEP_TCP);
    if (int err = lk->connect(s, c->fd, reinterpret_cast<const sockaddr *>(&s->target), s->target_len, tmo))
        return err;
    setup_step_reached(s, STEP_HANDSHAKE);
    return tls_handshake(c, deadline);
}

int tls_read(void *ctx, char *buf, ssize_t *len, unsigned tmo)
{
    tls_conn *c = conn_of(ctx);
    if (c->broken)
        return EIO;
    long long deadline = deadline_of(tmo);
    while (true) {
        size_t n = 0;
        int rc = SSL_read_ex(c->ssl.get(), buf, static_cast<size_t>(*len), &n);
        if (rc == 1) {
            *len = static_cast<ssize_t>(n);
            setup_received(c->setup, buf, static_cast<long>(n));
            return 0;
        }
        if (SSL_get_error(c->ssl.get(), rc) == SSL_ERROR_ZERO_RETURN) {
            *len = 0;  // close_notify: the end of the stream
            return 0;
        }
        int err = ssl_wait(c, rc, deadline);
        if (err != 0)
            return err;
    }
}

int tls_write(void *ctx, const char *buf, ssize_t *len, unsigned tmo)
{
    tls_conn *c = conn_of(ctx);
    if (c->broken)
        return EIO;
    long long deadline = deadline_of(tmo);
    while (true) {
        size_t n = 0;
        int rc = SSL_write_ex(c->ssl.get(), buf, static_cast<size_t>(*len), &n);
        if (rc == 1) {
            *len = static_cast<ssize_t>(n);
            return 0;
        }
        int err = ssl_wait(c, rc, deadline);
        if (err != 0) {
            c->broken = true;  // OpenSSL must be given the same write again, which no caller does
            return err;
        }
    }
}

// ei hands a message as header and payload: the pieces are joined into full
// records (the rest goes in the next call), a large first piece goes as it is.
int tls_writev(void *ctx, const void *iov, int iovcnt, ssize_t *len, unsigned tmo)
{
    enum { JOIN_MAX = 16384 };
    const iovec *v = static_cast<const iovec *>(iov);
    int i = 0;
    while (i < iovcnt && v[i].iov_len == 0)
        i++;
    if (i == iovcnt) {
        *len = 0;
        return 0;
    }
    if (v[i].iov_len >= JOIN_MAX) {
        *len = static_cast<ssize_t>(v[i].iov_len);
        return tls_write(ctx, static_cast<const char *>(v[i].iov_base), len, tmo);
    }
    char joined[JOIN_MAX];
    size_t size = 0;
    for (; i < iovcnt && size < JOIN_MAX; i++) {
        size_t n = std::min(v[i].iov_len, static_cast<size_t>(JOIN_MAX) - size);
        std::memcpy(joined + size, v[i].iov_base, n);
        size += n;
    }
    *len = static_cast<ssize_t>(size);
    return tls_write(ctx, joined, len, tmo);
}

// The node's TLS socket frames the distribution handshake with 4 bytes.
int tls_header_size(void *, int *size)
{
    *size = 4;
    return 0;
}

int tls_handshake_complete(void *ctx)
{
    tls_conn *c = conn_of(ctx);
    c->setup = nullptr;  // the connection is up
    return lk->tune(c->fd);
}

int tls_get_fd(void *ctx, int *fd)
{
    *fd = conn_of(ctx)->fd;
    return *fd < 0 ? EBADF : 0;
}

ei_socket_callbacks tls_cbs = {
    EI_SCLBK_FLG_FULL_IMPL, tls_socket, tls_close, tls_listen, tls_accept, tls_connect, tls_writev,
    tls_write, tls_read, tls_header_size, tls_handshake_complete, tls_handshake_complete, tls_get_fd,
};

}  // namespace

// The module's one entry: the TLS transport from the optfile or the -ssl_dist_opt
// words the environment names, or the reason the settings are refused.
extern "C" int nodetools_tls_start(const tls_link *link, tls_start *out)
{
    if (link == nullptr || link->version != TLS_LINK_VERSION || link->size != sizeof(tls_link) ||
        link->setup_size != sizeof(link_setup)) {
        std::snprintf(out->error, sizeof out->error, "nodetools_tls.so: built for another version of the tools");
        return -1;
    }
    lk = link;
    const char *file = std::getenv("NODETOOLS_SSL_DIST_OPTFILE");
    const char *words = std::getenv("NODETOOLS_SSL_DIST_OPT");
    bool have_file = file != nullptr && *file != '\0', have_words = words != nullptr && *words != '\0';
    if (have_file && have_words) {
        std::snprintf(out->error, sizeof out->error,
                      "NODETOOLS_SSL_DIST_OPTFILE and NODETOOLS_SSL_DIST_OPT are both set: set one");
        return -1;
    }
    if (!have_file && !have_words)
        return 0;
    std::string text, error;
    if (have_file) {
        optfile_path = file;
        if (read_optfile(&text) == 0 && parse_ssl_optfile(text, &options, &error) < 0)
            refuse(error);
    } else {
        optfile_path = "NODETOOLS_SSL_DIST_OPT";
        if (parse_ssl_dist_opt(words, &options, &error) < 0)
            refuse(error);
    }
    if (refusal.empty())
        build_context();
    if (!refusal.empty()) {
        std::snprintf(out->error, sizeof out->error, "%s", refusal.c_str());
        return -1;
    }
    // As OTP logs it: a weakened check is never silent.
    if (!options.verify)
        std::snprintf(out->notice, sizeof out->notice,
                      "%s: warning: {verify, verify_none}: the nodes' certificates are not checked", optfile_path);
    out->callbacks = &tls_cbs;
    return 1;
}
