// SPDX-License-Identifier: Apache-2.0
// The TLS option readers on any bytes, the optfile's and that of erl's
// -ssl_dist_opt words (the same bytes read both ways): each must answer, with
// a one-line reason when it refuses, and never with options that contradict
// each other or a name that OpenSSL would cut at a zero byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tls.h"

namespace {

void check(int rc, const tls_options &o, const std::string &error)
{
    if (rc < 0 && (error.empty() || error.find('\n') != std::string::npos))
        std::abort();
    if (rc == 0) {
        bool cut = false;
        for (const std::string *s : {&o.certfile, &o.keyfile, &o.cacertfile, &o.sni_host, &o.crl_dir, &o.ciphers,
                                     &o.ciphersuites})
            cut = cut || s->find('\0') != std::string::npos;
        if (!error.empty() || cut || o.min_version == 0 || o.min_version > o.max_version ||
            (o.ciphers.empty() && o.ciphersuites.empty()) || (o.verify && o.cacertfile.empty() && !o.cacerts_given) ||
            (o.crl != CRL_OFF && o.crl_dir.empty()))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    tls_options file, words;
    std::string file_error, words_error;
    check(parse_ssl_optfile(text, &file, &file_error), file, file_error);
    check(parse_ssl_dist_opt(text, &words, &words_error), words, words_error);
    return 0;
}
