// SPDX-License-Identifier: Apache-2.0
// OTP's client options, one row each: how a value is checked, the versions it
// needs, and what the tools do with it. An option the tools cannot honour is
// refused, never skipped: skipping could change the verdict.
#include <initializer_list>

#include "cipher_suites.h"
#include "client_options.h"

namespace {

// ---- Value checks -----------------------------------------------------------

bool any_boolean(const term &v) { return is_boolean(v); }
// is_true and is_false each match one atom only; fail_if_no_peer_cert's row tries them in turn, so
// any other value, even a non-atom, falls to that row's otherwise, bad_value.
bool is_true(const term &v) { return is_atom(v, "true"); }
bool is_false(const term &v) { return is_atom(v, "false"); }
// reuse_sessions also takes the atom save, which a plain boolean check would refuse.
bool boolean_or_save(const term &v) { return is_boolean(v) || is_atom(v, "save"); }
bool a_binary(const term &v) { return v.k == kind::binary; }
bool a_list(const term &v) { return v.k == kind::list; }
// Only the empty list passes; customize_hostname_check's row counts [] as no effect and any
// non-empty list as a check the tools cannot make.
bool no_items(const term &v) { return v.k == kind::list && v.items.empty(); }
bool protocols(const term &v) { return is_binary_list(v, true); }
// session_tickets tries these two in turn: disabled needs no version, while manual or auto needs
// TLS 1.3 (the V13 mask in its row).
bool tickets_disabled(const term &v) { return is_atom(v, "disabled"); }
bool tickets_on(const term &v) { return is_atom(v, "manual") || is_atom(v, "auto"); }
bool full(const term &v) { return is_atom(v, "full"); }
bool tls(const term &v) { return is_atom(v, "tls"); }
// The bound is written 1LL << 40 (1099511627776), so the shift is done in long long and cannot
// overflow an int.
bool positive(const term &v) { return is_int(v, 1, 1LL << 40); }
bool time_or_infinity(const term &v) { return is_int(v, 0, 1LL << 40) || is_atom(v, "infinity"); }
// (1 << 24) - 1 is 16777215, the largest length a TLS handshake message's three-byte length field
// can carry.
bool handshake_size(const term &v) { return is_int(v, 1, (1 << 24) - 1); }
// 1LL << 31 is 2147483648; written as 1 << 31 the shift would overflow a 32-bit int.
bool socket_size(const term &v) { return is_int(v, 0, 1LL << 31); }
bool socket_timeout(const term &v) { return is_int(v, 0, 1LL << 31) || is_atom(v, "infinity"); }

// A {Bool, Seconds} tuple of exactly two items; a bare boolean or integer fails and the row reads
// it as an unknown option.
bool linger(const term &v)
{
    return v.k == kind::tuple && v.items.size() == 2 && is_boolean(v.items[0]) && is_int(v.items[1], 0, 1LL << 31);
}

// Returns at the first atom that matches; an empty list of atoms matches nothing.
bool one_of(const term &v, std::initializer_list<const char *> atoms)
{
    for (const char *a : atoms)
        if (is_atom(v, a))
            return true;
    return false;
}

bool beast_mode(const term &v) { return one_of(v, {"disabled", "one_n_minus_one", "zero_n"}); }

bool log_level(const term &v)
{
    return one_of(v, {"none", "all", "emergency", "alert", "critical", "error", "warning", "notice", "info", "debug"});
}

// ---- Applied options --------------------------------------------------------

std::string bad(const std::string &key)
{
    // The key is shown as the row's name, with no value, so the text is the same whatever the file
    // holds.
    return "bad value of client option " + key;
}

// Each take_ function has the shape an APPLIED row stores; those that write straight into
// tls_options leave the pending argument unused.
std::string take_certfile(const term &v, const std::string &key, tls_options *o, pending *)
{
    return text_of(v, key, true, false, &o->certfile);
}

std::string take_keyfile(const term &v, const std::string &key, tls_options *o, pending *)
{
    return text_of(v, key, true, false, &o->keyfile);
}

std::string take_cacertfile(const term &v, const std::string &key, tls_options *o, pending *)
{
    return text_of(v, key, true, false, &o->cacertfile);
}

std::string take_password(const term &v, const std::string &key, tls_options *o, pending *)
{
    return text_of(v, key, true, true, &o->password);
}

// Each DER binary is appended to o->cacerts, and cacerts_given is set once the whole list has
// passed the check.
std::string take_cacerts(const term &v, const std::string &key, tls_options *o, pending *)
{
    if (!is_binary_list(v, false))
        return bad(key);
    for (const term &der : v.items)
        o->cacerts.push_back(der.text);
    o->cacerts_given = true;
    return "";
}

// A lone binary or a list of exactly one binary is taken; [A, B] gets the chain message, while []
// or a list holding a non-binary gets bad(key).
std::string take_cert(const term &v, const std::string &key, tls_options *o, pending *)
{
    if (v.k == kind::binary) {
        o->cert_der = v.text;
        return "";
    }
    if (!is_binary_list(v, false) || v.items.size() != 1)
        return v.k == kind::list && v.items.size() > 1 ? "client option cert: a chain of more than one certificate "
                                                          "is not supported (use certfile)"
                                                        : bad(key);
    o->cert_der = v.items[0].text;
    return "";
}

// Only {Type, DER} with one of these type atoms passes; the type is checked but not kept, only the
// DER is stored.
std::string take_key(const term &v, const std::string &key, tls_options *o, pending *)
{
    if (v.k != kind::tuple || v.items.size() != 2 || v.items[0].k != kind::atom || v.items[1].k != kind::binary)
        return bad(key);
    if (!one_of(v.items[0], {"RSAPrivateKey", "ECPrivateKey", "PrivateKeyInfo", "DSAPrivateKey", "rsa", "dsa"}))
        return bad(key);
    o->key_der = v.items[1].text;
    return "";
}

// Exactly two atoms are accepted; verify becomes false only for verify_none.
std::string take_verify(const term &v, const std::string &key, tls_options *o, pending *)
{
    if (!is_atom(v, "verify_peer") && !is_atom(v, "verify_none"))
        return bad(key);
    o->verify = is_atom(v, "verify_peer");
    return "";
}

// depth must lie between 0 and 255; the cast to int cannot lose anything inside that range.
std::string take_depth(const term &v, const std::string &key, tls_options *o, pending *)
{
    if (!is_int(v, 0, 255))
        return bad(key);
    o->depth = static_cast<int>(v.number);
    return "";
}

// Only a pointer into the term is kept, so the term tree must outlive the pending record until the
// suites are judged.
std::string take_ciphers(const term &v, const std::string &key, tls_options *, pending *p)
{
    if (v.k != kind::string && v.k != kind::list)
        return bad(key);
    p->ciphers = &v;  // judged once the versions are known
    return "";
}

// 0 stands for a non-atom or a name outside these four, and take_versions refuses the whole option
// on it.
int version_bit(const term &a)
{
    if (a.k != kind::atom)
        return 0;
    return a.text == "tlsv1.3"   ? V13
           : a.text == "tlsv1.2" ? V12
           : a.text == "tlsv1.1" ? V11
           : a.text == "tlsv1"   ? V10
                                 : 0;
}

// Bits are ORed into p->versions, so a repeated version changes nothing. [tlsv1.3, tlsv1.1] gives
// V13|V11 and is refused for lacking V12; [tlsv1.3, tlsv1.2, tlsv1.1] and [tlsv1.3] alone pass. An
// empty list is bad.
std::string take_versions(const term &v, const std::string &key, tls_options *, pending *p)
{
    if (v.k != kind::list || v.items.empty())
        return bad(key);
    for (const term &a : v.items) {
        int bit = version_bit(a);
        if (bit == 0)
            return bad(key);
        p->versions |= static_cast<unsigned>(bit);
    }
    // As OTP: TLS 1.3 beside older versions only with TLS 1.2, whose
    // downgrade protection would otherwise end the handshake.
    if ((p->versions & V13) && p->versions != V13 && !(p->versions & V12))
        return "client option versions: 'tlsv1.3' with an older version needs 'tlsv1.2' too";
    return "";
}

// The atom disable is tested first and turns SNI off; a string sets the host sent; anything else
// is bad.
std::string take_server_name_indication(const term &v, const std::string &key, tls_options *o, pending *)
{
    if (is_atom(v, "disable")) {
        o->sni = false;
        return "";
    }
    if (is_string(v))
        return text_of(v, key, false, false, &o->sni_host);
    return bad(key);
}

// true maps to CRL_CHAIN, the whole chain, and peer to CRL_PEER; any atom outside the table, or a
// non-atom, is bad.
std::string take_crl_check(const term &v, const std::string &key, tls_options *o, pending *)
{
    static const std::pair<const char *, crl_mode> modes[] = {
        {"false", CRL_OFF}, {"true", CRL_CHAIN}, {"peer", CRL_PEER}, {"best_effort", CRL_BEST_EFFORT}};
    for (const auto &m : modes)
        if (is_atom(v, m.first)) {
            o->crl = m.second;
            return "";
        }
    return bad(key);
}

// Only the shape is checked here: an atom module and a pair whose second item is a list; the
// handle is left unchecked.
std::string take_crl_cache(const term &v, const std::string &key, tls_options *, pending *p)
{
    // {Module, {Handle, Options}}: judged once crl_check is known.
    if (v.k != kind::tuple || v.items.size() != 2 || v.items[0].k != kind::atom || v.items[1].k != kind::tuple ||
        v.items[1].items.size() != 2 || v.items[1].items[1].k != kind::list)
        return bad(key);
    p->crl_cache = &v;
    return "";
}

// ---- The rows ---------------------------------------------------------------

const unsigned BELOW_13 = V10 | V11 | V12;

// The shapes of the rows: an option its take_ function checks and stores; one
// check that decides between a verdict and the row's otherwise; one verdict
// whatever the value. A bad value of a no-effect or socket option reads as an
// unknown option: the text the tools have always given it.
#define APPLIED(name) {#name, take_##name, {}, verdict::applied}
// WHEN makes a list of one {check, verdict, needs} entry; a row with two checks, as
// session_tickets and fail_if_no_peer_cert have, writes its list out.
#define WHEN(check, then, needs) {{check, then, needs}}
// A passing value gives no_effect with the row's version mask; any other value gives unknown, so
// {fallback, 1} reads as an unknown option.
#define NO_EFFECT(name, check, needs) {name, nullptr, WHEN(check, verdict::no_effect, needs), verdict::unknown}
// Socket options need no version: a good value gives socket, a bad one unknown.
#define SOCKET(name, check) {name, nullptr, WHEN(check, verdict::socket, 0), verdict::unknown}
// No check at all: any value of these options gives server_option.
#define SERVER(name) {name, nullptr, {}, verdict::server_option}
#define NOT_HONOURED(name) {name, nullptr, {}, verdict::not_honoured}

// client_option_row walks this table in order and returns the first row whose name matches, so a
// name listed twice would only ever reach its first row.
const option_row ROWS[] = {
    APPLIED(certfile), APPLIED(keyfile), APPLIED(cacertfile), APPLIED(password), APPLIED(cacerts),
    APPLIED(cert), APPLIED(key), APPLIED(verify), APPLIED(depth), APPLIED(ciphers), APPLIED(versions),
    APPLIED(server_name_indication), APPLIED(crl_check), APPLIED(crl_cache),

    NO_EFFECT("secure_renegotiate", any_boolean, BELOW_13),
    NO_EFFECT("fallback", any_boolean, BELOW_13),
    NO_EFFECT("reuse_sessions", boolean_or_save, BELOW_13),
    NO_EFFECT("reuse_session", a_binary, BELOW_13),
    NO_EFFECT("middlebox_comp_mode", any_boolean, V13),
    NO_EFFECT("certificate_authorities", any_boolean, V13),
    NO_EFFECT("key_update_at", positive, V13),
    {"session_tickets", nullptr, {{tickets_disabled, verdict::no_effect, 0}, {tickets_on, verdict::no_effect, V13}},
     verdict::unknown},
    NO_EFFECT("padding_check", any_boolean, V10),
    NO_EFFECT("beast_mitigation", beast_mode, V10),
    NO_EFFECT("log_alert", any_boolean, 0),
    NO_EFFECT("keep_secrets", any_boolean, 0),
    NO_EFFECT("erl_dist", any_boolean, 0),
    NO_EFFECT("ktls", any_boolean, 0),
    NO_EFFECT("log_level", log_level, 0),
    NO_EFFECT("hibernate_after", time_or_infinity, 0),
    NO_EFFECT("renegotiate_at", positive, 0),
    NO_EFFECT("max_handshake_size", handshake_size, 0),
    NO_EFFECT("handshake", full, 0),
    NO_EFFECT("protocol", tls, 0),
    NO_EFFECT("receiver_spawn_opts", a_list, 0),
    NO_EFFECT("sender_spawn_opts", a_list, 0),
    NO_EFFECT("alpn_advertised_protocols", protocols, 0),
    // Their one value that checks nothing more is accepted; any other asks
    // for a check the tools cannot make.
    {"ocsp_stapling", nullptr, WHEN(is_false, verdict::no_effect, 0), verdict::not_honoured},
    {"customize_hostname_check", nullptr, WHEN(no_items, verdict::no_effect, 0), verdict::not_honoured},
    // false is what a client has anyway
    {"fail_if_no_peer_cert", nullptr, {{is_true, verdict::server_option, 0}, {is_false, verdict::no_effect, 0}},
     verdict::bad_value},

    SOCKET("nodelay", any_boolean), SOCKET("keepalive", any_boolean), SOCKET("reuseaddr", any_boolean),
    SOCKET("delay_send", any_boolean), SOCKET("exit_on_close", any_boolean),
    SOCKET("send_timeout_close", any_boolean), SOCKET("show_econnreset", any_boolean),
    SOCKET("sndbuf", socket_size), SOCKET("recbuf", socket_size), SOCKET("buffer", socket_size),
    SOCKET("tos", socket_size), SOCKET("tclass", socket_size), SOCKET("priority", socket_size),
    SOCKET("high_watermark", socket_size), SOCKET("low_watermark", socket_size),
    SOCKET("high_msgq_watermark", socket_size), SOCKET("low_msgq_watermark", socket_size),
    SOCKET("send_timeout", socket_timeout), SOCKET("linger", linger),

    SERVER("honor_cipher_order"), SERVER("honor_ecc_order"),
    SERVER("client_renegotiation"), SERVER("cookie"),
    SERVER("dh"), SERVER("dhfile"), SERVER("sni_fun"),
    SERVER("sni_hosts"), SERVER("alpn_preferred_protocols"),
    SERVER("next_protocols_advertised"), SERVER("anti_replay"),
    SERVER("stateless_tickets_seed"),

    // Each makes or replaces a check, or needs code in the file (a fun),
    // which the tools do not run.
    NOT_HONOURED("verify_fun"), NOT_HONOURED("partial_chain"),
    NOT_HONOURED("signature_algs"), NOT_HONOURED("signature_algs_cert"),
    NOT_HONOURED("eccs"), NOT_HONOURED("supported_groups"),
    NOT_HONOURED("ocsp_nonce"), NOT_HONOURED("ocsp_responder_certs"),
    NOT_HONOURED("certs_keys"), NOT_HONOURED("psk_identity"),
    NOT_HONOURED("srp_identity"), NOT_HONOURED("user_lookup_fun"),
    NOT_HONOURED("use_ticket"), NOT_HONOURED("early_data"),
    NOT_HONOURED("max_fragment_length"), NOT_HONOURED("client_preferred_next_protocols"),
    NOT_HONOURED("cb_info"),
};

#undef APPLIED
#undef WHEN
#undef NO_EFFECT
#undef SOCKET
#undef SERVER
#undef NOT_HONOURED

}  // namespace

// An exact, case-sensitive comparison of each row's name in turn; nullptr when no row names the
// option, leaving the caller to decide what that means.
const option_row *client_option_row(std::string_view name)
{
    for (const option_row &r : ROWS)
        if (name == r.name)
            return &r;
    return nullptr;
}

// *count comes from the array's size, so it follows the table whenever rows are added or removed.
const option_row *client_option_rows(size_t *count)
{
    *count = sizeof ROWS / sizeof ROWS[0];
    return ROWS;
}
