// SPDX-License-Identifier: Apache-2.0
// Reading the cluster's TLS distribution optfile: what the tools take from it,
// and every way a file is refused.
#include <openssl/ssl.h>

#include <fstream>
#include <map>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "client_options.h"
#include "tls.h"

namespace {

// Only the client part's values reach `tls_options`. The server part's cert and key paths never
// appear in `o`. A binary reads as a string does, and adjacent strings are joined: "/etc/tools/"
// "key.pem" gives "/etc/tools/key.pem".
TEST(SslOptfile, ReadsTheClientOptionsOfANodesFile)
{
    // As clusters write them: comments, both parts, quoted atoms, binaries,
    // strings split over lines, options that change nothing for one client.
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
        "           {crl_check, false}, {nodelay, true}, {fail_if_no_peer_cert, false},\n"
        "           {versions, ['tlsv1.2', 'tlsv1.3']},\n"
        "           {ciphers, [\"TLS_AES_256_GCM_SHA384\", \"ECDHE-RSA-AES256-GCM-SHA384\"]},\n"
        "           {server_name_indication, \"cluster.example\"}]}].\n"
        "% end\n";
    tls_options o;
    std::string error;
    ASSERT_EQ(0, parse_ssl_optfile(text, &o, &error)) << error;
    EXPECT_EQ("/etc/tools/cert.pem", o.certfile);
    EXPECT_EQ("/etc/tools/key.pem", o.keyfile);
    // Erlang escapes in the password: `\"` is a quote, `\x63` is c and octal `\101` is A, so the
    // value read is `s"ecretA`.
    EXPECT_EQ("s\"ecretA", o.password);
    EXPECT_EQ("/etc/ca.pem", o.cacertfile);
    EXPECT_TRUE(o.verify);
    EXPECT_EQ(3, o.depth);
    // `versions` `['tlsv1.2', 'tlsv1.3']` becomes the range from 1.2 up to 1.3.
    EXPECT_EQ(TLS1_2_VERSION, o.min_version);
    EXPECT_EQ(TLS1_3_VERSION, o.max_version);
    // The `ciphers` list is split by version. The TLS 1.3 suite goes to `ciphersuites`, the older
    // suite to `ciphers`.
    EXPECT_EQ("TLS_AES_256_GCM_SHA384", o.ciphersuites);
    EXPECT_EQ("ECDHE-RSA-AES256-GCM-SHA384", o.ciphers);
    // A host name in `server_name_indication` turns SNI on and sets the name sent.
    EXPECT_TRUE(o.sni);
    EXPECT_EQ("cluster.example", o.sni_host);
}

// Without versions, ciphers or verify: what OTP's distribution takes then
// (TLS 1.2 alone, OTP's own suites, the peer checked).
TEST(SslOptfile, DefaultsAreOtpsNotOpenSsls)
{
    tls_options o;
    std::string error;
    ASSERT_EQ(0, parse_ssl_optfile("[{client, [{cacertfile, \"/ca.pem\"}]}].", &o, &error)) << error;
    EXPECT_TRUE(o.verify);
    EXPECT_TRUE(o.sni);
    // With no `depth` given, the depth is 10.
    EXPECT_EQ(10, o.depth);
    EXPECT_EQ(TLS1_2_VERSION, o.min_version);
    EXPECT_EQ(TLS1_2_VERSION, o.max_version);
    // The default suite list starts with these two ECDHE suites, in this order.
    EXPECT_EQ(0u, o.ciphers.find("ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"));
    // Wrapping in colons matches whole suite names only, so AES128-SHA256 would not count as
    // AES128-SHA.
    EXPECT_EQ(std::string::npos, (":" + o.ciphers + ":").find(":AES128-SHA:")) << "RSA key exchange is not among OTP's defaults";
    // A gap between listed versions stays closed (and what lies below it is not
    // offered); suites of versions not listed are dropped.
    ASSERT_EQ(0, parse_ssl_optfile("[{client,[{verify,verify_none},{server_name_indication,disable},"
                                   "{versions, [tlsv1, 'tlsv1.2']},"
                                   "{ciphers,\"ECDHE-RSA-AES128-GCM-SHA256:TLS_AES_128_GCM_SHA256\"}]}].",
                                   &o, &error))
        << error;
    // `o` is reused from the first parse, and only fields this file sets are checked.
    // `verify_none` turns `verify` off and `disable` turns SNI off.
    EXPECT_FALSE(o.verify);
    EXPECT_FALSE(o.sni);
    // With `tlsv1` and 'tlsv1.2' listed, the missing 1.1 leaves the range at 1.2 alone. The 1.3
    // suite is then dropped, leaving `ciphersuites` empty.
    EXPECT_EQ(TLS1_2_VERSION, o.min_version);
    EXPECT_EQ(TLS1_2_VERSION, o.max_version);
    EXPECT_EQ("ECDHE-RSA-AES128-GCM-SHA256", o.ciphers);
    EXPECT_EQ("", o.ciphersuites);
    // The tuple and map forms name the same suites as OpenSSL's names.
    ASSERT_EQ(0, parse_ssl_optfile("[{client,[{verify,verify_none},{versions,['tlsv1.3','tlsv1.2']},"
                                   "{ciphers,[{ecdhe_rsa,aes_256_gcm,null,sha384},{rsa,aes_128_cbc,sha}]}]}].",
                                   &o, &error))
        << error;
    // Tuple forms map to OpenSSL names, in the order given: {ecdhe_rsa,aes_256_gcm,null,sha384}
    // gives ECDHE-RSA-AES256-GCM-SHA384. TLS 1.3 is listed, but no 1.3 suite is named, so
    // `ciphersuites` stays empty.
    EXPECT_EQ("ECDHE-RSA-AES256-GCM-SHA384:AES128-SHA", o.ciphers);
    EXPECT_EQ("", o.ciphersuites);
    ASSERT_EQ(0, parse_ssl_optfile("[{client,[{verify,verify_none},{versions,['tlsv1.3','tlsv1.2']},"
                                   "{ciphers,[#{key_exchange=>any,cipher=>aes_128_gcm,mac=>aead,prf=>sha256}]}]}].",
                                   &o, &error))
        << error;
    // The map form with `key_exchange` any, `mac` aead and `prf` sha256 names the TLS 1.3 suite.
    EXPECT_EQ("TLS_AES_128_GCM_SHA256", o.ciphersuites);
}

// -ssl_dist_opt's words: the client_ pairs, as erl takes them.
TEST(SslOptfile, DistOptWords)
{
    tls_options o;
    std::string error;
    // Only `client_` words set fields; `server_` words and their values are passed over. Words are
    // separated by any whitespace, including the double space and the newline.
    ASSERT_EQ(0, parse_ssl_dist_opt("server_certfile /n.pem client_certfile /c.pem  client_keyfile /c.key\n"
                                    "client_cacertfile /ca.pem client_verify verify_peer client_depth 3 "
                                    "client_versions tlsv1.3 client_ciphers TLS_AES_256_GCM_SHA384 "
                                    "server_fail_if_no_peer_cert true",
                                    &o, &error))
        << error;
    EXPECT_EQ("/c.pem", o.certfile);
    EXPECT_EQ("/c.key", o.keyfile);
    EXPECT_EQ("/ca.pem", o.cacertfile);
    EXPECT_EQ(3, o.depth);
    // `client_versions tlsv1.3` alone makes 1.3 the lowest version.
    EXPECT_EQ(TLS1_3_VERSION, o.min_version);
    EXPECT_EQ("TLS_AES_256_GCM_SHA384", o.ciphersuites);
    // Each pair is input text and the start of the error it must give.
    const std::pair<const char *, const char *> bad[] = {
        {"client_certfile", "an option without a value: client_certfile"},
        {"client_pinning yes", "unknown option client_pinning (erl refuses it too)"},
        {"client_depth -1", "bad value of client_depth: -1"},
        {"client_crl_check peer client_crl_cache {ssl_crl_hash_dir,", "bad value of client_crl_cache: line 1: "},
        {"client_certfile a\"b client_verify verify_none client_verify verify_none",
         "client option verify given twice"},
        // a number is the value's, not a term's: the reason names its word
        {"client_depth 99999999999", "bad value of client_depth: 99999999999"},
        // a value is one term: it cannot close its option and add another
        {"client_cacertfile /ca.pem client_crl_check peer "
         "client_crl_cache {ssl_crl_hash_dir,{internal,[{dir,\"/d\"}]}}},{verify,verify_none",
         "bad value of client_crl_cache: line 1: more than one term"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(b.first);
        // `o` is reused across cases; only the return value and the error text are checked.
        EXPECT_EQ(-1, parse_ssl_dist_opt(b.first, &o, &error));
        EXPECT_EQ(0u, error.find(b.second)) << error;
    }
}

// One refused file: `name` labels the trace, `text` is parsed, and `reason` must open the error.
struct refusal {
    const char *name;
    std::string text;
    const char *reason;  // the start of the reason given
};

TEST(SslOptfile, Refusals)
{
    // Forty '[' then forty ']' as the certfile value, nested deep enough to be refused as "terms
    // nested too deeply".
    std::string deep = "[{client, [{certfile, " + std::string(40, '[') + std::string(40, ']') + "}]}].";
    // Put before the option a row is about. With `verify` defaulting to `verify_peer`, a file with
    // no CA is refused first, as the "no CA" row shows.
    const std::string ok = "{cacertfile, \"/ca.pem\"}, ";
    const refusal cases[] = {
        {"empty file", "", "line 1: unexpected end of file"},
        {"only a comment", "% nothing\n", "line 2: unexpected end of file"},
        {"no full stop", "[{client, []}]", "line 1: expected '.' after the term"},
        {"two terms", "[{client, []}].\n[].", "line 2: more than one term"},
        {"unterminated string", "[{client, [{certfile, \"/a}]}].", "line 1: unterminated string"},
        {"record", "[{client, [{ciphers, [#suite{}]}]}].", "line 1: records are not supported"},
        {"map without =>", "[{client, [{ciphers, [#{cipher, aes}]}]}].", "line 1: expected '=>' in map"},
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
        {"no CA to check the node with", "[{client, [{certfile, \"/a\"}]}].",
         "verify_peer needs cacertfile or cacerts: the tools trust no CA the file does not name"},
        {"verify_fun", "[{client, [" + ok + "{verify_fun, {m, f, []}}]}].",
         "client option verify_fun is not supported by the tools"},
        {"hostname check", "[{client, [" + ok + "{customize_hostname_check, [{match_fun, f}]}]}].",
         "client option customize_hostname_check is not supported by the tools"},
        {"server-only option", "[{client, [" + ok + "{honor_cipher_order, false}]}].",
         "client option honor_cipher_order is a server option: Erlang refuses it in a client too"},
        {"option of another version", "[{client, [" + ok + "{versions, ['tlsv1.3']}, {reuse_sessions, true}]}].",
         "client option reuse_sessions does not apply to the versions given (Erlang refuses it)"},
        {"CRLs fetched over the network", "[{client, [" + ok + "{crl_check, peer}]}].",
         "client option crl_check needs {crl_cache, {ssl_crl_hash_dir, {internal, [{dir, Dir}]}}}"},
        {"another CRL cache", "[{client, [" + ok + "{crl_check, true}, {crl_cache, {ssl_crl_cache, {internal, "
                              "[{http, 5000}]}}}]}].",
         "client option crl_cache: only {ssl_crl_hash_dir, {internal, [{dir, Dir}]}} is supported"},
        {"bad verify", "[{client, [{verify, verify_maybe}]}].", "bad value of client option verify"},
        {"negative depth", "[{client, [{depth, -1}]}].", "bad value of client option depth"},
        {"empty certfile", "[{client, [{certfile, \"\"}]}].", "client option certfile is empty"},
        {"empty host name", "[{client, [{server_name_indication, []}]}].",
         "client option server_name_indication is empty"},
        {"zero byte in a file name", "[{client, [{cacertfile, \"/ca.pem\\0.bak\"}]}].",
         "client option cacertfile holds a zero byte"},
        {"zero byte in a binary", "[{client, [{keyfile, <<\"/k\", 0>>}]}].", "client option keyfile holds a zero byte"},
        {"zero byte in a suite", "[{client, [" + ok + "{ciphers, [\"AES128-SHA\\0\"]}]}].",
         "client option ciphers holds a zero byte"},
        {"unknown version", "[{client, [{versions, ['dtlsv1.2']}]}].", "bad value of client option versions"},
        {"TLS 1.3 and 1.0 without 1.2", "[{client, [{versions, ['tlsv1.3', tlsv1]}]}].",
         "client option versions: 'tlsv1.3' with an older version needs 'tlsv1.2' too"},
        {"no versions", "[{client, [{versions, []}]}].", "bad value of client option versions"},
        {"a suite OTP does not know", "[{client, [" + ok + "{ciphers, \"HIGH:!aNULL\"}]}].",
         "client option ciphers: unknown cipher suite HIGH"},
        {"a form no suite has", "[{client, [" + ok + "{ciphers, [{rsa, rot13, sha}]}]}].",
         "client option ciphers: no cipher suite has the form given"},
        {"forms mixed", "[{client, [" + ok + "{ciphers, [\"AES128-SHA\", {rsa, aes_128_cbc, sha}]}]}].",
         "client option ciphers mixes forms"},
        // options whose verdict depends on the value (their other values are accepted below)
        {"OCSP stapling asked for", "[{client, [" + ok + "{ocsp_stapling, true}]}].",
         "client option ocsp_stapling is not supported by the tools"},
        {"fail_if_no_peer_cert true", "[{client, [" + ok + "{fail_if_no_peer_cert, true}]}].",
         "client option fail_if_no_peer_cert is a server option: Erlang refuses it in a client too"},
        {"fail_if_no_peer_cert neither", "[{client, [" + ok + "{fail_if_no_peer_cert, maybe}]}].",
         "bad value of client option fail_if_no_peer_cert"},
        {"session tickets without TLS 1.3", "[{client, [" + ok + "{session_tickets, manual}]}].",
         "client option session_tickets does not apply to the versions given (Erlang refuses it)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tls_options o;
        std::string error;
        // `o` is fresh per case. Each refusal must return -1, open with its reason and hold no
        // newline.
        EXPECT_EQ(-1, parse_ssl_optfile(c.text, &o, &error));
        EXPECT_EQ(0u, error.find(c.reason)) << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << "one line";
    }
}

// The values of those options that check nothing more are accepted.
TEST(SslOptfile, ValuesThatCheckNothingMore)
{
    // Each entry is the accepted value of an option refused for another value in `Refusals`.
    // `session_tickets` `manual` passes only with `versions` `['tlsv1.3']` listed, since the
    // default range is TLS 1.2 alone.
    const char *accepted[] = {
        "{ocsp_stapling, false}",
        "{customize_hostname_check, []}",
        "{fail_if_no_peer_cert, false}",
        "{session_tickets, disabled}",
        "{versions, ['tlsv1.3']}, {session_tickets, manual}",
    };
    for (const char *options : accepted) {
        SCOPED_TRACE(options);
        tls_options o;
        std::string error;
        // Each set of options follows a `cacertfile`, so the default `verify_peer` finds a CA.
        EXPECT_EQ(0, parse_ssl_optfile(std::string("[{client, [{cacertfile, \"/ca.pem\"}, ") + options + "]}].", &o,
                                       &error))
            << error;
    }
}

// One row per option, and the README's tables of client options say what the
// rows say: each option stands where its verdicts send it.
TEST(SslOptfile, ReadmeListsEveryOptionWhereItsRowSays)
{
    std::string source = __FILE__;
    // README.md is looked for beside the `tests` directory named in `__FILE__`:
    // /p/tests/ssl_optfile_test.cc gives /p/README.md. With no "/tests/" in the path, `rfind`
    // gives npos, the open fails and the `ASSERT` stops the test.
    std::ifstream in(source.substr(0, source.rfind("/tests/")) + "/README.md");
    ASSERT_TRUE(in.good());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Returns the first README line holding the marker. Otherwise it returns a text naming the
    // marker, so a failed check shows what was looked for.
    auto line_with = [&](const std::string &marker) -> std::string {
        for (const std::string &l : lines)
            if (l.find(marker) != std::string::npos)
                return l;
        return "(no line with " + marker + ")";
    };
    // Rows start two lines below the header, past the separator row, and run while lines begin
    // with '|'. The first cell of each row is appended to one string.
    std::string applied;  // the first cells of the table of applied options
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == "| client option | what the tools do with it |")
            for (size_t j = i + 2; j < lines.size() && lines[j].compare(0, 1, "|") == 0; j++)
                applied += lines[j].substr(0, lines[j].find(" | ", 1));
    // The README text each verdict sends an option to. Verdicts with no entry here are skipped at
    // the check below.
    const std::map<verdict, std::string> where = {
        {verdict::applied, applied},
        {verdict::no_effect, line_with("accepted: they change nothing one client connection checks")},
        {verdict::socket, line_with("socket options OTP passes to the TCP socket")},
        {verdict::not_honoured, line_with("refuse the file: the tools cannot honour them")},
        {verdict::server_option, line_with("| `client option X is a server option")},
    };
    size_t count = 0;
    // `client_option_rows` returns the table and sets `count` to its length.
    const option_row *rows = client_option_rows(&count);
    std::set<std::string> names;
    for (size_t i = 0; i < count; i++) {
        const option_row &r = rows[i];
        std::string name = r.name;
        // `insert` reports false for a name already seen, meaning two rows share it.
        EXPECT_TRUE(names.insert(name).second) << name << " has two rows";
        // A row's verdicts are `applied` if it has an `apply` function, or else its `otherwise`
        // verdict. Each rule with a check adds its `then` verdict. So an option must appear
        // wherever any of its values sends it.
        std::vector<verdict> verdicts = {r.apply != nullptr ? verdict::applied : r.otherwise};
        for (const value_rule &rule : r.rules)
            if (rule.check != nullptr)
                verdicts.push_back(rule.then);
        for (verdict v : verdicts) {
            if (where.count(v) == 0)
                continue;
            const std::string &cell = where.at(v);
            // Four accepted spellings: the name in backquotes, the start of its pair, a prefix
            // wildcard and a suffix wildcard. `fail_if_no_peer_cert` gives `` `fail_*` `` and ``
            // `*_cert` ``. A name without '_', such as `depth`, gives `` `depth_*` `` and ``
            // `*depth` ``.
            std::string wildcard = "`" + name.substr(0, name.find('_')) + "_*`";
            size_t last = name.rfind('_');
            std::string suffix = "`*" + name.substr(last == std::string::npos ? 0 : last) + "`";
            EXPECT_TRUE(cell.find("`" + name + "`") != std::string::npos ||
                        cell.find("`{" + name + ", ") != std::string::npos || cell.find(wildcard) != std::string::npos ||
                        cell.find(suffix) != std::string::npos)
                << name << " (verdict " << static_cast<int>(v) << ") is not in " << cell;
        }
    }
}

}  // namespace
