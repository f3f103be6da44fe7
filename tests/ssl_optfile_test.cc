// Reading the cluster's TLS distribution optfile: what the tools take from it,
// and every way a file is refused.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "tls.h"

namespace {

TEST(SslOptfile, ReadsTheClientOptionsOfANodesFile)
{
    // As clusters write them: comments, both parts, quoted atoms, binaries,
    // strings split over lines, options only a server uses.
    const char *text =
        "%% TLS distribution of the cluster\n"
        "[{server, [{certfile, \"/etc/node/cert.pem\"}, {keyfile, \"/etc/node/key.pem\"},\n"
        "           {verify, verify_peer}, {fail_if_no_peer_cert, true},\n"
        "           {verify_fun, {my_mod, check, []}}]},  % the server's own business\n"
        " {client, [{certfile, <<\"/etc/tools/cert.pem\">>},\n"
        "           {'keyfile', \"/etc/tools/\"\n"
        "                       \"key.pem\"},\n"
        "           {password, \"s\\\"e\\x63ret\\101\"},\n"
        "           {cacertfile, \"/etc/ca.pem\"}, {verify, verify_peer}, {depth, 3},\n"
        "           {secure_renegotiate, true}, {reuse_sessions, false}, {log_level, notice},\n"
        "           {crl_check, false},\n"
        "           {versions, ['tlsv1.2', 'tlsv1.3']},\n"
        "           {ciphers, [\"TLS_AES_256_GCM_SHA384\", \"ECDHE-RSA-AES256-GCM-SHA384\"]},\n"
        "           {server_name_indication, \"cluster.example\"}]}].\n"
        "% end\n";
    tls_options o;
    std::string error;
    ASSERT_EQ(0, parse_ssl_optfile(text, &o, &error)) << error;
    EXPECT_EQ("/etc/tools/cert.pem", o.certfile);
    EXPECT_EQ("/etc/tools/key.pem", o.keyfile);
    EXPECT_EQ("s\"ecretA", o.password);
    EXPECT_EQ("/etc/ca.pem", o.cacertfile);
    EXPECT_TRUE(o.verify);
    EXPECT_EQ(3, o.depth);
    EXPECT_EQ(TLS1_2_VERSION, o.min_version);
    EXPECT_EQ(TLS1_3_VERSION, o.max_version);
    EXPECT_EQ("TLS_AES_256_GCM_SHA384", o.ciphersuites);
    EXPECT_EQ("ECDHE-RSA-AES256-GCM-SHA384", o.ciphers);
    EXPECT_TRUE(o.sni);
    EXPECT_EQ("cluster.example", o.sni_host);
}

TEST(SslOptfile, DefaultsVerifyTheNodeEvenWithoutAVerifyOption)
{
    tls_options o;
    std::string error;
    ASSERT_EQ(0, parse_ssl_optfile("[{client, []}].", &o, &error)) << error;
    EXPECT_TRUE(o.verify);
    EXPECT_TRUE(o.sni);
    EXPECT_EQ(-1, o.depth);
    ASSERT_EQ(0, parse_ssl_optfile("[{client,[{verify,verify_none},{server_name_indication,disable},"
                                   "{ciphers,\"ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256\"}]}].",
                                   &o, &error))
        << error;
    EXPECT_FALSE(o.verify);
    EXPECT_FALSE(o.sni);
    EXPECT_EQ("ECDHE-RSA-AES128-GCM-SHA256", o.ciphers);
    EXPECT_EQ("TLS_AES_128_GCM_SHA256", o.ciphersuites);
}

struct refusal {
    const char *name;
    std::string text;
    const char *reason;  // the start of the reason given
};

TEST(SslOptfile, Refusals)
{
    std::string deep = "[{client, [{certfile, " + std::string(40, '[') + std::string(40, ']') + "}]}].";
    const refusal cases[] = {
        {"empty file", "", "line 1: unexpected end of file"},
        {"only a comment", "% nothing\n", "line 2: unexpected end of file"},
        {"no full stop", "[{client, []}]", "line 1: expected '.' after the term"},
        {"two terms", "[{client, []}].\n[].", "line 2: more than one term"},
        {"unterminated string", "[{client, [{certfile, \"/a}]}].", "line 1: unterminated string"},
        {"map", "[{client, [{ciphers, [#{cipher => aes}]}]}].", "line 1: maps and records are not supported"},
        {"variable", "[{client, [{certfile, File}]}].", "line 1: variables are not allowed"},
        {"improper list", "[{client, [a | b]}].", "line 1: improper lists are not supported"},
        {"float", "[{client, [{depth, 1.5}]}].", "line 1: floats are not supported"},
        {"nested too deeply", deep, "line 1: terms nested too deeply"},
        {"a byte no term starts with", "\x01", "line 1: unexpected byte 0x01"},
        {"not a list", "{client, []}.", "expected [{server, Options}, {client, Options}]"},
        {"options not a list", "[{client, certfile}].", "expected [{server, Options}, {client, Options}]"},
        {"unknown part", "[{clients, []}].", "unknown part clients (expected server or client)"},
        {"no client part", "[{server, [{certfile, \"/a\"}]}].", "no {client, Options}"},
        {"client twice", "[{client, []}, {client, []}].", "client options given twice"},
        {"option twice", "[{client, [{depth, 1}, {depth, 2}]}].", "client option depth given twice"},
        {"unknown option", "[{client, [{certfile, \"/a\"}, {frobnicate, true}]}].",
         "unknown client option frobnicate"},
        {"bare atom", "[{client, [verify_peer]}].", "client options must be {Name, Value} pairs"},
        {"verify_fun", "[{client, [{verify_fun, {m, f, []}}]}].",
         "client option verify_fun is not supported, and ignoring it would weaken the checks"},
        {"crl_check", "[{client, [{crl_check, peer}]}].",
         "client option crl_check is not supported, and ignoring it would weaken the checks"},
        {"partial_chain", "[{client, [{partial_chain, {m, f}}]}].", "client option partial_chain is not"},
        {"hostname check", "[{client, [{customize_hostname_check, []}]}].",
         "client option customize_hostname_check is not"},
        {"bad verify", "[{client, [{verify, verify_maybe}]}].", "bad value of client option verify"},
        {"negative depth", "[{client, [{depth, -1}]}].", "bad value of client option depth"},
        {"empty certfile", "[{client, [{certfile, \"\"}]}].", "bad value of client option certfile"},
        {"unknown version", "[{client, [{versions, ['dtlsv1.2']}]}].", "bad value of client option versions"},
        {"no versions", "[{client, [{versions, []}]}].", "bad value of client option versions"},
        {"empty ciphers", "[{client, [{ciphers, \"\"}]}].", "bad value of client option ciphers"},
        {"keyfile alone", "[{client, [{keyfile, \"/k\"}]}].", "client option keyfile without certfile"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tls_options o;
        std::string error;
        EXPECT_EQ(-1, parse_ssl_optfile(c.text, &o, &error));
        EXPECT_EQ(0u, error.find(c.reason)) << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << "one line";
    }
}

}  // namespace
