// TLS distribution: the OpenSSL client context built from the cluster's optfile.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nodeclient.h"
#include "tls.h"

// 1 << 20 bytes is the 1 MiB that the refusals name.
enum { OPTFILE_MAX = 1 << 20 };

namespace {

struct ctx_free {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

std::unique_ptr<SSL_CTX, ctx_free> context;
// Filled by parse_ssl_optfile in tls_init and read later by build_context and key_password.
tls_options options;
const char *optfile_path = nullptr;

// OpenSSL's reasons for the last failure, the root cause first, and its queue emptied.
std::string openssl_reason()
{
    std::string out;
    for (unsigned long e; (e = ERR_get_error()) != 0;) {
        const char *r = ERR_reason_error_string(e);
        std::string reason = r != nullptr ? r : "error " + std::to_string(ERR_GET_REASON(e));
        // The same reason is given only once.
        if (out.find(reason) == std::string::npos)
            out += (out.empty() ? "" : ", ") + reason;
    }
    return out.empty() ? "unknown error" : out;
}

// Ends the process with status 2, the message prefixed by the optfile's path.
[[noreturn]] void refuse(const std::string &why)
{
    fail(2, "%s: %s\n", optfile_path, why.c_str());
}

std::string read_optfile()
{
    // A FIFO would hold the tool; a device is no optfile.
    struct stat st;
    if (stat(optfile_path, &st) != 0)
        refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        refuse("not a regular file");
    if (st.st_size > OPTFILE_MAX)
        refuse("larger than 1 MiB");
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(optfile_path, "rb"), std::fclose);
    if (!f)
        refuse(std::strerror(errno));
    // One byte more than the limit, so that a file that grew after the stat shows up as n >
    // OPTFILE_MAX.
    std::string text(OPTFILE_MAX + 1, '\0');
    size_t n = std::fread(&text[0], 1, text.size(), f.get());
    if (std::ferror(f.get()))
        refuse(std::strerror(errno));
    if (n > OPTFILE_MAX)
        refuse("larger than 1 MiB");
    text.resize(n);
    return text;
}

// Checked before OpenSSL opens it, for a reason that names the cause plainly.
void check_readable(const char *option, const std::string &path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f)
        refuse(std::string(option) + " " + path + ": " + std::strerror(errno));
}

// OpenSSL's password callback for an encrypted key: if the password does not fit the buffer it
// returns -1, and it ignores the read/write flag and the user data.
int key_password(char *buf, int size, int, void *)
{
    int n = static_cast<int>(options.password.size());
    if (n >= size)
        return -1;
    std::memcpy(buf, options.password.data(), static_cast<size_t>(n));
    return n;
}

void build_context()
{
    const tls_options &o = options;
    context.reset(SSL_CTX_new(TLS_client_method()));
    if (!context)
        refuse("cannot create a TLS context: " + openssl_reason());
    SSL_CTX *c = context.get();
    // A version of 0 leaves OpenSSL's own limit in place.
    if ((o.min_version != 0 && !SSL_CTX_set_min_proto_version(c, o.min_version)) ||
        (o.max_version != 0 && !SSL_CTX_set_max_proto_version(c, o.max_version)))
        refuse("versions: " + openssl_reason());
    if (!o.ciphers.empty() && !SSL_CTX_set_cipher_list(c, o.ciphers.c_str()))
        refuse("ciphers: no usable TLS 1.2 cipher: " + openssl_reason());
    if (!o.ciphersuites.empty() && !SSL_CTX_set_ciphersuites(c, o.ciphersuites.c_str()))
        refuse("ciphers: no usable TLS 1.3 suite: " + openssl_reason());
    if (o.depth >= 0)
        SSL_CTX_set_verify_depth(c, o.depth);
    SSL_CTX_set_verify(c, o.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    // A cacertfile takes the place of the system's authorities, which are loaded only when
    // verification is on.
    if (!o.cacertfile.empty()) {
        check_readable("cacertfile", o.cacertfile);
        if (!SSL_CTX_load_verify_locations(c, o.cacertfile.c_str(), nullptr))
            refuse("cacertfile " + o.cacertfile + ": " + openssl_reason());
    } else if (o.verify && !SSL_CTX_set_default_verify_paths(c)) {
        refuse("cannot load the system's certificate authorities: " + openssl_reason());
    }
    if (!o.certfile.empty()) {
        // Without a keyfile, the key is read from the certfile.
        const std::string &keyfile = o.keyfile.empty() ? o.certfile : o.keyfile;
        check_readable("certfile", o.certfile);
        check_readable("keyfile", keyfile);
        // Set before the key is loaded, so that an encrypted key can be decrypted with the
        // optfile's password.
        SSL_CTX_set_default_passwd_cb(c, key_password);
        if (!SSL_CTX_use_certificate_chain_file(c, o.certfile.c_str()))
            refuse("certfile " + o.certfile + ": " + openssl_reason());
        if (!SSL_CTX_use_PrivateKey_file(c, keyfile.c_str(), SSL_FILETYPE_PEM))
            refuse("keyfile " + keyfile + ": " + openssl_reason());
        // Fails when the key does not match the certificate just loaded.
        if (!SSL_CTX_check_private_key(c))
            refuse("keyfile " + keyfile + ": " + openssl_reason());
    }
    // One connection per run: nothing to resume.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
}

}  // namespace

int tls_init()
{
    // An unset or empty variable means no TLS: 0, with no context built.
    optfile_path = std::getenv("NODETOOLS_SSL_DIST_OPTFILE");
    if (optfile_path == nullptr || *optfile_path == '\0')
        return 0;
    std::string text = read_optfile();
    std::string error;
    if (parse_ssl_optfile(text, &options, &error) < 0)
        refuse(error);
    build_context();
    // 1 once the context is built; every failure before this point ends the process through
    // refuse.
    return 1;
}
