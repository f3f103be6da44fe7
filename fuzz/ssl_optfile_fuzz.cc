// The optfile reader on any bytes: it must answer, with a one-line reason when
// it refuses, and never with options that contradict each other.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    tls_options o;
    std::string error;
    int rc = parse_ssl_optfile(text, &o, &error);
    if (rc < 0 && (error.empty() || error.find('\n') != std::string::npos))
        std::abort();
    if (rc == 0 && (!error.empty() || (!o.keyfile.empty() && o.certfile.empty())))
        std::abort();
    return 0;
}
