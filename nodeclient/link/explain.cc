// SPDX-License-Identifier: Apache-2.0
// A failed connection set-up in the operator's terms: the step it reached and
// the likely cause, one line.
#include "transport.h"

namespace {

// With ERL_DIST_PORT set no port mapper was asked: said with every cause past
// the port mapper's step, where the operator would look for it.
std::string with_dist_port(std::string text, const link_setup &s)
{
    if (s.port_from_environment)
        text += "; ERL_DIST_PORT is set, so port " + std::to_string(s.port) + " was tried without asking a port mapper";
    return text;
}

// The set-up time as the explanations quote it.
std::string setup_time()
{
    return std::to_string(net_setuptime_ms() / 1000) + " s";
}

// The node's name may have come from the network (a master's): its host and
// alive name are printed with their control characters escaped.
std::string port_mapper_cause(const link_setup &r, const char *alive_name)
{
    const std::string shown_host = escaped(r.host), shown_alive = escaped(alive_name);
    const char *host = shown_host.c_str(), *alive = shown_alive.c_str();
    char text[1024];
    if (r.error == ENOENT && !r.names_known) {
        std::snprintf(text, sizeof text, "the port mapper on %s has no node named %s", host, alive);
    } else if (r.error == ENOENT) {
        std::snprintf(text, sizeof text, "the port mapper on %s has no node named %s; it has: %s", host, alive,
                      r.names.empty() ? "(none)" : r.names.c_str());
    } else if (r.timed_out) {
        std::snprintf(text, sizeof text,
                      "the port mapper on %s port %d did not answer within the set-up time (%s): "
                      "host frozen or overloaded, or packets dropped",
                      host, epmd_port_number(), setup_time().c_str());
    } else if (r.error == ECONNREFUSED) {
        std::snprintf(text, sizeof text,
                      "no port mapper (epmd) on %s port %d: no Erlang node runs there, or ERL_EPMD_PORT "
                      "differs from the cluster's",
                      host, epmd_port_number());
    } else if (r.error == EPROTONOSUPPORT) {
        std::snprintf(text, sizeof text, "node %s speaks a distribution protocol older than OTP 23", alive);
    } else {
        std::snprintf(text, sizeof text, "the port mapper on %s port %d failed: %s", host, epmd_port_number(),
                      std::strerror(r.error ? r.error : EIO));
    }
    return text;
}

std::string tcp_cause(const link_setup &r)
{
    const std::string host = escaped(r.host);
    char text[1024];
    if (r.timed_out)
        std::snprintf(text, sizeof text,
                      "no TCP connection to %s port %d within the set-up time (%s): packets dropped, "
                      "or the host is overloaded",
                      host.c_str(), r.port, setup_time().c_str());
    else
        std::snprintf(text, sizeof text, "TCP connection to %s port %d failed: %s (the node went down?)", host.c_str(),
                      r.port, std::strerror(r.error ? r.error : EIO));
    return text;
}

std::string handshake_cause(const link_setup &r)
{
    if (r.timed_out)
        return "the node did not complete the handshake within the set-up time (" + setup_time() +
               "): node frozen or overloaded";
    if (r.handshake_bytes == 0)
        return "the node closed the connection at once: it may expect TLS distribution "
               "(NODETOOLS_SSL_DIST_OPTFILE)";
    return "the node refused the handshake: another cookie, or a long/short name mismatch (-name against -sname)";
}

}  // namespace

std::string setup_cause(const link_setup &s, const char *alive)
{
    if (s.explanation[0] != '\0')
        return with_dist_port(s.explanation, s);
    switch (s.step) {
    case STEP_PORT_MAPPER:
        return with_dist_port(port_mapper_cause(s, alive), s);
    case STEP_TCP:
        return with_dist_port(tcp_cause(s), s);
    case STEP_HANDSHAKE:
        return with_dist_port(handshake_cause(s), s);
    default:
        return "the connection could not be set up";
    }
}
