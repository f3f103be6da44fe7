// A failed connection set-up in the operator's terms: the step it reached and
// the likely cause, one line.
#include <cstdlib>

#include "transport.h"

namespace {

// With ERL_DIST_PORT set no port mapper was asked: said with every cause past
// the port mapper's step, where the operator would look for it.
std::string with_dist_port(std::string text, int port)
{
    const char *dist = std::getenv("ERL_DIST_PORT");
    if (dist != nullptr && *dist != '\0' && port > 0)
        text += "; ERL_DIST_PORT is set, so port " + std::to_string(port) + " was tried without asking a port mapper";
    return text;
}

}  // namespace

std::string setup_cause(link_setup *s, const char *alive, int port)
{
    const link_setup &r = *s;
    // The node's name may have come from the network (a master's): printed with its controls escaped.
    const std::string host = escaped(r.host), name = escaped(alive);
    std::string setup_s = std::to_string(net_setuptime_ms() / 1000) + " s";
    if (r.explanation[0] != '\0')
        return with_dist_port(r.explanation, port);
    char text[1024];
    switch (r.step) {
    case STEP_PORT_MAPPER:
        if (r.error == ENOENT) {
            std::string names;
            link_setup ask = r;  // a fresh deadline for the question
            ask.deadline = clock_ms() + net_setuptime_ms();
            int rc = epmd_names(&ask, &names);
            if (rc < 0)
                std::snprintf(text, sizeof text, "the port mapper on %s has no node named %s", host.c_str(),
                              name.c_str());
            else
                std::snprintf(text, sizeof text, "the port mapper on %s has no node named %s; it has: %s",
                              host.c_str(), name.c_str(), names.empty() ? "(none)" : names.c_str());
        } else if (r.timed_out) {
            std::snprintf(text, sizeof text,
                          "the port mapper on %s port %d did not answer within the set-up time (%s): "
                          "host frozen or overloaded, or packets dropped",
                          host.c_str(), epmd_port_number(), setup_s.c_str());
        } else if (r.error == ECONNREFUSED) {
            std::snprintf(text, sizeof text,
                          "no port mapper (epmd) on %s port %d: no Erlang node runs there, or ERL_EPMD_PORT "
                          "differs from the cluster's",
                          host.c_str(), epmd_port_number());
        } else if (r.error == EPROTONOSUPPORT) {
            std::snprintf(text, sizeof text, "node %s speaks a distribution protocol older than OTP 23",
                          name.c_str());
        } else {
            std::snprintf(text, sizeof text, "the port mapper on %s port %d failed: %s", host.c_str(),
                          epmd_port_number(), std::strerror(r.error ? r.error : EIO));
        }
        break;
    case STEP_TCP:
        if (r.timed_out)
            std::snprintf(text, sizeof text,
                          "no TCP connection to %s port %d within the set-up time (%s): packets dropped, "
                          "or the host is overloaded",
                          host.c_str(), port, setup_s.c_str());
        else
            std::snprintf(text, sizeof text, "TCP connection to %s port %d failed: %s (the node went down?)",
                          host.c_str(), port, std::strerror(r.error ? r.error : EIO));
        break;
    case STEP_HANDSHAKE:
        if (r.timed_out)
            std::snprintf(text, sizeof text,
                          "the node did not complete the handshake within the set-up time (%s): node frozen "
                          "or overloaded",
                          setup_s.c_str());
        else if (r.handshake_bytes == 0)
            std::snprintf(text, sizeof text,
                          "the node closed the connection at once: it may expect TLS distribution "
                          "(NODETOOLS_SSL_DIST_OPTFILE)");
        else
            std::snprintf(text, sizeof text,
                          "the node refused the handshake: another cookie, or a long/short name mismatch "
                          "(-name against -sname)");
        break;
    default:
        std::snprintf(text, sizeof text, "the connection could not be set up");
        break;
    }
    return with_dist_port(text, port);
}
