// SPDX-License-Identifier: Apache-2.0
// The tools and an Erlang node given the same TLS options must agree: each
// row's options go to recview and to an Erlang node pinging the same node
// (erl -proto_dist inet_tls -ssl_dist_optfile F, or -ssl_dist_opt). Each row
// holds the tools' own verdict, asserted on every release of the nodes, and the
// releases whose Erlang reaches the same verdict, where the two are compared;
// outside them the row is one of the differences the README documents.
#include <unistd.h>

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The nodes' own optfile: mutual TLS with the test CA, and what the row's node offers.
std::string node_file(const std::string &cert, const std::string &offer)
{
    const std::string &d = tls_dir();
    std::string certs = "{certfile, \"" + d + "/" + cert + ".pem\"}, {keyfile, \"" + d + "/" + cert + ".key\"}, "
                        "{cacertfile, \"" + d + "/ca.pem\"}, {verify, verify_peer}";
    std::string path = temp_path("node.conf");
    write_file(path, "[{server, [" + certs + ", {fail_if_no_peer_cert, true}" + offer + "]},\n"
                     " {client, [" + certs + "]}].\n");
    return path;
}

struct node_config {
    const char *name, *cert, *offer;
};

// What the nodes of the table offer.
const node_config NODES[] = {
    {"standard", "node", ", {versions, ['tlsv1.3', 'tlsv1.2']}"},
    {"tls12", "node", ", {versions, ['tlsv1.2']}"},
    {"tls13", "node", ", {versions, ['tlsv1.3']}"},
    // a suite outside OTP's defaults
    {"aes128sha", "node", ", {versions, ['tlsv1.2']}, {ciphers, [\"AES128-SHA\"]}"},
    {"revoked", "revoked", ", {versions, ['tlsv1.3', 'tlsv1.2']}"},
    // signed by another CA, which a row puts in the system's store only
    {"other_ca", "other_client", ", {versions, ['tlsv1.3', 'tlsv1.2']}"},
    // a certificate naming another host (wrong.example)
    {"wrong_host", "wrong_host", ", {versions, ['tlsv1.3', 'tlsv1.2']}"},
};

// The tools' verdict on a row (they reach the node or not), and the OTP
// releases whose Erlang reaches the same one: from agree_from to agree_to (0: unbounded).
struct verdict {
    bool reaches;
    int agree_from = 0;
    int agree_to = 0;
};
const verdict REACH{true}, REFUSE{false};

struct row {
    const char *rule;
    const char *node;
    std::string client;             // client options (CERTS: the test PKI), or
    std::string words;              // -ssl_dist_opt words (CERTS too)
    std::vector<std::string> env;   // for both the tool and Erlang
    verdict tools;                  // the tools' verdict, and the releases whose Erlang agrees
    const char *exception;          // nullptr, or the documented divergence: the tools refuse the file
    const char *reason = nullptr;   // where the tool fails: its Reason line under -v (HOST: the node's host)
};

const std::string CERTS = "{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, ";
const std::string TRUST = CERTS + "{cacertfile, \"CERTS/ca.pem\"}, {verify, verify_peer}, ";
const std::string BOTH = "{versions, ['tlsv1.3', 'tlsv1.2']}";
const std::string HASH_DIR = "{crl_cache, {ssl_crl_hash_dir, {internal, [{dir, \"CERTS/crl\"}]}}}";
const std::string EMPTY_DIR = "{crl_cache, {ssl_crl_hash_dir, {internal, [{dir, \"CERTS/crl_empty\"}]}}}";
const std::string WORDS = "client_certfile CERTS/client.pem client_keyfile CERTS/client.key "
                          "client_cacertfile CERTS/ca.pem client_verify verify_peer";

const row ROWS[] = {
    {"the cluster's usual file", "standard", "[" + TRUST + BOTH + "]", "", {}, REACH, nullptr},
    // versions
    // OTP 29's distribution offers TLS 1.3 too when the file lists no versions; the tools keep TLS 1.2 alone
    {"no versions: TLS 1.2 alone, as OTP's distribution up to 27", "tls13", "[" + TRUST + "{depth, 2}]", "", {},
     {false, 0, 27}, nullptr,
     "the node refused the TLS connection: protocol version (no TLS version in common)"},
    {"versions with a gap", "tls12", "[" + TRUST + "{versions, ['tlsv1.3', 'tlsv1.1']}]", "", {}, REFUSE, nullptr},
    // ciphers
    {"ciphers of TLS 1.2 only, both versions", "tls13",
     "[" + TRUST + BOTH + ", {ciphers, [\"ECDHE-RSA-AES256-GCM-SHA384\"]}]", "", {}, REFUSE, nullptr},
    {"ciphers of TLS 1.2 only, both versions, a node of both", "standard",
     "[" + TRUST + BOTH + ", {ciphers, [\"ECDHE-RSA-AES256-GCM-SHA384\"]}]", "", {}, REFUSE, nullptr,
     "the tools ended the TLS handshake: no ciphers available (the optfile allows no cipher suite of the TLS "
     "version the node chose)"},
    {"ciphers of TLS 1.3 only, both versions", "tls12",
     "[" + TRUST + BOTH + ", {ciphers, [\"TLS_AES_128_GCM_SHA256\"]}]", "", {}, REFUSE, nullptr},
    {"ciphers of another version only: OTP's defaults", "tls12",
     "[" + TRUST + "{versions, ['tlsv1.2']}, {ciphers, [\"TLS_AES_128_GCM_SHA256\"]}]", "", {}, REACH, nullptr},
    {"ciphers as one string", "tls12",
     "[" + TRUST + BOTH + ", {ciphers, \"TLS_AES_256_GCM_SHA384:ECDHE-RSA-AES128-GCM-SHA256\"}]", "", {}, REACH,
     nullptr},
    {"ciphers in OpenSSL's syntax", "standard", "[" + TRUST + BOTH + ", {ciphers, \"HIGH:!aNULL\"}]", "", {}, REFUSE,
     nullptr},
    {"ciphers as tuples", "aes128sha", "[" + TRUST + "{versions, ['tlsv1.2']}, {ciphers, [{rsa, aes_128_cbc, sha}]}]",
     "", {}, REACH, nullptr},
    {"ciphers as maps", "aes128sha",
     "[" + TRUST + "{versions, ['tlsv1.2']}, {ciphers, [#{key_exchange => ecdhe_rsa, cipher => aes_128_gcm, "
                   "mac => aead, prf => sha256}]}]",
     "", {}, REFUSE, nullptr},
    {"no ciphers: OTP's defaults, not OpenSSL's", "aes128sha", "[" + TRUST + "{versions, ['tlsv1.2']}]", "", {}, REFUSE,
     nullptr},
    // trust
    {"a CA in the system's store only", "standard", "[" + CERTS + "{verify, verify_peer}, " + BOTH + "]", "",
     {"SSL_CERT_FILE=CERTS/ca.pem", "SSL_CERT_DIR=CERTS"}, REFUSE, nullptr},
    {"another CA in the file, the node's in the system's store", "standard",
     "[" + CERTS + "{cacertfile, \"CERTS/other_ca.pem\"}, {verify, verify_peer}, " + BOTH + "]", "",
     {"SSL_CERT_FILE=CERTS/ca.pem", "SSL_CERT_DIR=CERTS"}, REFUSE, nullptr},
    {"an openssl.cnf that allows TLS 1.3 alone", "tls12", "[" + TRUST + "{depth, 2}]", "",
     {"OPENSSL_CONF=CERTS/tls13_only.cnf"}, REACH, nullptr},
    {"verify_none", "other_ca", "[" + CERTS + "{verify, verify_none}, " + BOTH + "]", "", {}, REACH, nullptr},
    {"verify not given: the peer is checked", "other_ca", "[" + CERTS + "{cacertfile, \"CERTS/ca.pem\"}, " + BOTH + "]",
     "", {}, {false, 26}, nullptr},
    // CRLs
    {"crl_check peer, good node", "standard", "[" + TRUST + BOTH + ", {crl_check, peer}, " + HASH_DIR + "]", "", {},
     REACH, nullptr},
    {"crl_check peer, revoked node", "revoked", "[" + TRUST + BOTH + ", {crl_check, peer}, " + HASH_DIR + "]", "", {},
     REFUSE, nullptr,
     "the tools refused the node's certificate: certificate revoked (by a CRL of the crl_cache directory)"},
    {"crl_check true, no CRL", "standard", "[" + TRUST + BOTH + ", {crl_check, true}, " + EMPTY_DIR + "]", "", {},
     REFUSE, nullptr,
     "the tools refused the node's certificate: unable to get certificate CRL (no CRL of its CA in the crl_cache "
     "directory)"},
    {"crl_check best_effort, no CRL", "standard",
     "[" + TRUST + BOTH + ", {crl_check, best_effort}, " + EMPTY_DIR + "]", "", {}, REACH, nullptr},
    {"crl_check best_effort, revoked node", "revoked",
     "[" + TRUST + BOTH + ", {crl_check, best_effort}, " + HASH_DIR + "]", "", {}, REFUSE, nullptr},
    // other options
    {"socket options", "standard",
     "[" + TRUST + BOTH + ", {nodelay, true}, {keepalive, true}, {sndbuf, 65536}, {send_timeout, 5000}]", "", {}, REACH,
     nullptr},
    {"a server-only option", "standard", "[" + TRUST + BOTH + ", {honor_cipher_order, false}]", "", {}, REFUSE,
     nullptr},
    {"fail_if_no_peer_cert in a client", "standard", "[" + TRUST + BOTH + ", {fail_if_no_peer_cert, true}]", "", {},
     {false, 26}, nullptr},
    {"the value of customize_hostname_check that checks nothing more", "standard",
     "[" + TRUST + BOTH + ", {customize_hostname_check, []}]", "", {}, REACH, nullptr},
    // OTP 27 and later no longer know ocsp_stapling (it became stapling) and refuse the file; the tools
    // keep taking it as no effect
    {"the value of ocsp_stapling that checks nothing more", "standard",
     "[" + TRUST + BOTH + ", {ocsp_stapling, false}]", "", {}, {true, 0, 26}, nullptr},
    {"an option of another version", "standard",
     "[" + TRUST + "{versions, ['tlsv1.3']}, {secure_renegotiate, true}]", "", {}, REFUSE, nullptr},
    // SNI disabled: OTP 26 and later skip the host check then, the tools keep it
    {"server_name_indication disable, a node named for another host", "wrong_host",
     "[" + TRUST + BOTH + ", {server_name_indication, disable}]", "", {}, {false, 0, 25}, nullptr,
     "the tools refused the node's certificate: hostname mismatch (it does not name HOST)"},
    // refusals
    {"a zero byte in the node's name", "standard", "[" + TRUST + BOTH + ", {server_name_indication, \"\\000\"}]", "",
     {}, REFUSE, "a zero byte is refused, never cut"},
    {"a zero byte in a file name", "standard",
     "[{certfile, \"CERTS/client.pem\\000.x\"}, {keyfile, \"CERTS/client.key\"}, {cacertfile, \"CERTS/ca.pem\"}, "
     "{verify, verify_peer}, " + BOTH + "]",
     "", {}, REFUSE, nullptr},
    {"an empty host name", "standard", "[" + TRUST + BOTH + ", {server_name_indication, \"\"}]", "", {}, REFUSE,
     "an empty host name is refused"},
    {"an empty file name", "standard", "[" + TRUST + BOTH + ", {password, \"\"}, {cacertfile, \"\"}]", "", {}, REFUSE,
     "an empty file name is refused"},
    {"an option given twice", "standard", "[" + TRUST + BOTH + ", {depth, 3}, {depth, 4}]", "", {}, REFUSE,
     "an option given twice is refused as ambiguous"},
    // -ssl_dist_opt
    {"-ssl_dist_opt words", "standard", "", WORDS, {}, REACH, nullptr},
    {"-ssl_dist_opt words: TLS 1.2 alone", "tls13", "", WORDS + " client_depth 3", {}, {false, 0, 27}, nullptr},
};

std::string pki(std::string s)
{
    return replace_all(std::move(s), "CERTS", tls_dir());
}

// The OTP release of the nodes' erl, as a number.
int otp_release()
{
    tool_result r = run_tool("/bin/sh", {"-c", "erl -noshell -eval 'io:put_chars(erlang:system_info(otp_release)), "
                                               "halt().'"});
    return std::atoi(r.out.c_str());
}

TEST(TlsVerdict, ToolsAgreeWithErlangNodes)
{
    std::map<std::string, std::unique_ptr<erl_node>> nodes;
    for (const node_config &n : NODES) {
        nodes[n.name] = std::make_unique<erl_node>(std::string("v") + n.name, node_kind::fixture,
                                                   std::vector<std::string>{}, node_dist::tls, "",
                                                   node_file(n.cert, n.offer));
        nodes[n.name]->on("oam", "list_logs", "fun([]) -> \"traffic\\n\" end.");
    }
    write_file(tls_dir() + "/tls13_only.cnf", "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                                              "system_default = tls\n[tls]\nMinProtocol = TLSv1.3\n");
    const int release = otp_release();
    // Erlang's verdicts first, several nodes at a time: each row's own erl
    // pings the row's node with the row's options.
    std::string script, dir = temp_path("erl");
    mkdir(dir.c_str(), 0755);
    size_t count = sizeof ROWS / sizeof ROWS[0];
    std::vector<std::string> files(count);
    for (size_t i = 0; i < count; i++) {
        const row &r = ROWS[i];
        std::string args;
        if (r.words.empty()) {
            files[i] = dir + "/" + std::to_string(i) + ".conf";
            write_file(files[i], "[{client, " + pki(r.client) + "}].\n");
            args = "-ssl_dist_optfile '" + files[i] + "'";
        } else {
            args = "-ssl_dist_opt " + pki(r.words);
        }
        std::string env;
        for (const std::string &e : r.env)
            env += "'" + pki(e) + "' ";
        // timeout: no pinging node outlives its row, whatever it waits for
        script += "env " + env + "timeout 60 erl -sname vp" + std::to_string(getpid()) + "_" + std::to_string(i) +
                  " -noshell -noinput -start_epmd false -proto_dist inet_tls " + args +
                  " -eval \"io:format(\\\"~p~n\\\", [net_adm:ping('" + nodes[r.node]->name() +
                  "')]), halt().\" > " + dir + "/" + std::to_string(i) + ".out 2>&1 &\n";
        if (i % 4 == 3)
            script += "wait\n";
    }
    script += "wait\n";
    write_file(dir + "/ping.sh", script);
    run_tool("/bin/sh", {dir + "/ping.sh"}, {}, "", 300);

    for (size_t i = 0; i < count; i++) {
        const row &r = ROWS[i];
        SCOPED_TRACE(r.rule);
        std::string pinged = read_file(dir + "/" + std::to_string(i) + ".out");
        bool erlang_reached = pinged.find("pong") != std::string::npos;
        std::vector<std::string> env;
        for (const std::string &e : r.env)
            env.push_back(pki(e));
        env.push_back(r.words.empty() ? "NODETOOLS_SSL_DIST_OPTFILE=" + files[i]
                                      : "NODETOOLS_SSL_DIST_OPT=" + pki(r.words));
        tool_result t = run_tool(tool_path("recview"), {"-v", "-l", nodes[r.node]->name()}, env);
        bool tool_reached = t.status == 0;
        if (r.exception != nullptr) {
            // The tools refuse the file itself, whatever Erlang does with it.
            EXPECT_FALSE(r.tools.reaches);
            EXPECT_EQ(2, t.status) << r.exception << "; Erlang: " << pinged << "tool: " << t.err;
            continue;
        }
        EXPECT_EQ(r.tools.reaches, tool_reached) << "OTP " << release << " nodes; tool (" << t.status
                                                 << "): " << t.err;
        if (release >= r.tools.agree_from && (r.tools.agree_to == 0 || release <= r.tools.agree_to)) {
            EXPECT_EQ(erlang_reached, tool_reached)
                << "OTP " << release << ": Erlang: " << pinged << "tool (" << t.status << "): " << t.err;
        }
        if (r.reason != nullptr) {
            EXPECT_EQ("Node " + nodes[r.node]->name() + " is unreachable (-1)\nReason: " +
                          replace_all(r.reason, "HOST", cluster().host) + "\n",
                      t.err);
        }
    }
}

}  // namespace
