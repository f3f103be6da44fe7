// SPDX-License-Identifier: Apache-2.0
// The tools against nodes that run TLS distribution (inet_tls, inet6_tls) with
// mutual certificate checks, and against nodes on IPv6-only host names.
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Behaviour for `load_distribute_init`: `upload_fixture` receives the upload and writes it to the
// path put in place of "#OUT" with `replace_all`.
const char CHUNK_ACK[] = "fun([S, _, _]) -> upload_fixture:start(S, [{out, \"#OUT\"}]) end.";

// Runs a tool found by `tool_path`, with a default limit of 60 seconds.
tool_result run(const std::string &tool, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}, int timeout_s = 60)
{
    return run_tool(tool_path(tool), args, env, "", timeout_s);
}

// The environment entry that points the tools at an optfile.
std::string with(const std::string &optfile)
{
    return "NODETOOLS_SSL_DIST_OPTFILE=" + optfile;
}

// The tools' own optfile: their certificate from the cluster's CA.
std::string tools_optfile()
{
    // A function-local static, so `client_optfile` runs once per process and later calls reuse its
    // path.
    static std::string path = client_optfile(
        "[{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, {cacertfile, \"CERTS/ca.pem\"}]");
    return path;
}

// Two mutual-TLS fixture nodes, A and B.
class Tls : public testing::Test {
protected:
    // Both TLS nodes are started once for the suite. Only node 0 gets the hook started, and it is
    // the node the `mapadm` runs reach.
    static void SetUpTestSuite()
    {
        for (auto &n : nodes) {
            n = std::make_unique<erl_node>("tls", node_kind::fixture, std::vector<std::string>{},
                                           node_dist::tls);
        }
        nodes[0]->eval("mapadm_fixture:start_hook().");
    }
    static void TearDownTestSuite()
    {
        for (auto &n : nodes)
            n.reset();
    }
    // Waiting before resetting means a node is never reset while it still serves a call from the
    // previous test.
    void SetUp() override
    {
        for (auto &n : nodes) {
            n->wait_no_callers();
            n->reset();
        }
    }
    static std::string name(int i) { return nodes[i]->name(); }
    // The calls recorded on node i, without the caller column.
    static std::string calls(int i)
    {
        std::string log = nodes[i]->log(), out;
        for (size_t pos = 0, end; pos < log.size(); pos = end + 1) {
            end = log.find('\n', pos);
            std::string line = log.substr(pos, end - pos);
            out += line.substr(line.find(' ') + 1) + "\n";
        }
        return out;
    }
    static std::unique_ptr<erl_node> nodes[2];
};
// Definition of the static array; both pointers start empty until `SetUpTestSuite`.
std::unique_ptr<erl_node> Tls::nodes[2];

// Each tool must reach node 0 over mutual TLS with both optfiles: the nodes' own file and the
// tools' file.
TEST_F(Tls, EveryToolOverMutualTls)
{
    // The cluster's own file, as the nodes run it, and one made for the tools.
    for (const std::string &optfile : {node_optfile(), tools_optfile()}) {
        SCOPED_TRACE(optfile);
        // Reset per optfile, so the checks on `calls(0)` see only this round.
        nodes[0]->reset();
        nodes[0]->on("oam", "list_logs", "fun([]) -> \"traffic\\nevent\\n\" end.");
        tool_result r = run("recview", {"-l", name(0)}, {with(optfile)});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("traffic\nevent\n", r.out);
        EXPECT_EQ("", r.err);

        nodes[0]->on("hook", "x_lookup", "fun(_) -> \"k\\tv\" end.");
        r = run("mapadm", {"-l", "tab", "k", name(0)}, {with(optfile)});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("k\tv\n", r.out);
        // Waits for the `mapadm` call to end before the behaviour it reaches is replaced.
        nodes[0]->wait_no_callers();

        // The behaviour sends two binaries, then `eof`, to the process it is given. `mapadm -L`
        // prints one line per binary.
        nodes[0]->on("hook_process", "message",
                     "fun([P | _]) -> P ! <<\"a\">>, P ! <<\"b\">>, P ! eof end.");
        r = run("mapadm", {"-L", "tab", name(0)}, {with(optfile)});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("a\nb\n", r.out);
        nodes[0]->wait_no_callers();

        std::string file = temp_path("reg.cfg"), out = temp_path("received");
        write_file(file, "registry=1\n");
        nodes[0]->reset();
        nodes[0]->on("oam", "get_load_node", "fun(_) -> node() end.");
        nodes[0]->on("oam", "load_distribute_init", replace_all(CHUNK_ACK, "#OUT", out));
        r = run("cfgpush", {"-r", file, name(0)}, {with(optfile)});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ("registry=1\n", read_file(out));
        // The `-r` upload must reach the node through `oam:load` with a `reg_config` term.
        EXPECT_NE(std::string::npos, calls(0).find("oam:load([{reg_config,"));

        // nodejoin reaches the second node too, to stop it.
        nodes[0]->reset();
        nodes[1]->reset();
        // Expected calls: node 0 gets `initialize_system` with `[name(1), name(0)]`, then
        // `stop_node`. Node 1 gets only `stop_node`.
        r = run("nodejoin", {"-i", name(0), name(1)}, {with(optfile)});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        EXPECT_EQ("oam:initialize_system([" + name(1) + "," + name(0) + "])\noam:stop_node()\n", calls(0));
        EXPECT_EQ("oam:stop_node()\n", calls(1));
    }
}

// Uploads and downloads whose sizes sit at the chunk boundaries, bytes compared.
TEST_F(Tls, ChunkBoundariesBothWays)
{
    // With 262144-byte chunks, the sizes cover an empty file, one byte, one chunk minus one, one
    // chunk exactly and one chunk plus one. They also cover exactly three chunks and three chunks
    // plus 7, so the last chunk is absent, short or full.
    const size_t chunk = 262144;
    for (size_t size : {size_t(0), size_t(1), chunk - 1, chunk, chunk + 1, 3 * chunk, 3 * chunk + 7}) {
        SCOPED_TRACE(size);
        std::string data = pattern(size);
        std::string file = temp_path("up"), out = temp_path("received");
        write_file(file, data);
        nodes[0]->reset();
        nodes[0]->on("oam", "get_load_node", "fun(_) -> node() end.");
        nodes[0]->on("oam", "load_distribute_init", replace_all(CHUNK_ACK, "#OUT", out));
        tool_result r = run("cfgpush", {"-a", file, name(0)}, {with(tools_optfile())});
        EXPECT_EQ(0, r.status) << r.err;
        // `==` inside `EXPECT_TRUE` keeps a failure message short instead of printing both
        // contents.
        EXPECT_TRUE(read_file(out) == data) << "upload of " << size << " bytes differs";
        nodes[0]->wait_no_callers();
    }
    // A download in chunks of the largest size a chunk may have, and ragged ends.
    for (int size : {1, 262137, 262138}) {
        SCOPED_TRACE(size);
        nodes[0]->reset();
        nodes[0]->on("oam", "mk_log_search", "fun(_) -> {ok, spec} end.");
        nodes[0]->on("oam", "get_log",
                     "fun([Self | _]) -> stream_fixture:start(Self, [ack, {bin, " + std::to_string(size) +
                         "}, ack, {bin, 262138}, ack, {send, <<\"end\">>}, ack, {send, done}, ack]) end.");
        tool_result r = run("recview", {"-t", "traffic", name(0)}, {with(tools_optfile())});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(size + 262138u + 3u, r.out.size());
        // Both binaries arrive as runs of 'x', followed by the "end" text.
        EXPECT_TRUE(r.out == std::string(size + 262138u, 'x') + "end");
        nodes[0]->wait_no_callers();
    }
}

// Each row is a client part that must still list node 0's logs. The rows cover an encrypted key
// with its password, an old-style PEM key, checks switched off with a CA that did not sign the
// node, TLS 1.3 alone, and TLS 1.2 with one named suite.
TEST_F(Tls, PasswordProtectedKeyAndVerifyNone)
{
    nodes[0]->on("oam", "list_logs", "fun([]) -> \"traffic\\n\" end.");
    struct {
        const char *name;
        std::string client;
    } cases[] = {
        {"password", "[{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client_pw.key\"}, "
                     "{password, \"tlspass\"}, {cacertfile, \"CERTS/ca.pem\"}, {verify, verify_peer}]"},
        {"password, old PEM encryption", "[{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client_pw_legacy.key\"}, "
                                        "{password, \"tlspass\"}, {cacertfile, \"CERTS/ca.pem\"}]"},
        // Checks off where the file says so: a CA that did not sign the node.
        {"verify_none", "[{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, "
                        "{cacertfile, \"CERTS/other_ca.pem\"}, {verify, verify_none}]"},
        {"TLS 1.3 only", "[{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, "
                         "{cacertfile, \"CERTS/ca.pem\"}, {versions, ['tlsv1.3']}]"},
        {"TLS 1.2 cipher", "[{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, "
                           "{cacertfile, \"CERTS/ca.pem\"}, {versions, ['tlsv1.2']}, "
                           "{ciphers, \"ECDHE-RSA-AES128-GCM-SHA256\"}]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tool_result r = run("recview", {"-l", name(0)}, {with(client_optfile(c.client))});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("traffic\n", r.out);
        nodes[0]->wait_no_callers();
    }
}

// A wrong password for client_pw.key whose decryption still ends in valid
// padding (about one in 256 does): the key's bytes then fail to decode instead.
std::string padding_passing_password()
{
    // The shell loop tries wrong0, wrong1 and so on, up to 20000 passwords. It prints the first
    // whose `openssl pkey` error lacks 'bad decrypt' and exits 0, or exits 1 if none does. `2>&1
    // >/dev/null` keeps stderr in `$e` and drops stdout. The key path is `$1` because the "sh"
    // after the script fills `$0`.
    std::string key = tls_dir() + "/client_pw.key";
    tool_result r = run_tool(
        "sh", {"-c", "i=0; while [ $i -lt 20000 ]; do "
                     "  e=$(openssl pkey -in \"$1\" -passin pass:wrong$i -noout 2>&1 >/dev/null); "
                     "  case $e in *'bad decrypt'*) ;; *) echo wrong$i; exit 0;; esac; i=$((i+1)); "
                     "done; exit 1",
               "sh", key});
    EXPECT_EQ(0, r.status) << r.err;
    // Only the first output line. If no password was found the output is empty, and so is the
    // result.
    return r.out.substr(0, r.out.find('\n'));
}

// Files the tools cannot use end them before any connection, as an unreadable
// cookie does: one line naming the file and the reason, status 2.
TEST_F(Tls, BadOptfilesEndWithStatus2)
{
    // `dir` is both the parent of the missing file and the "directory" case itself.
    std::string dir = temp_path("d");
    mkdir(dir.c_str(), 0700);
    struct {
        const char *name;
        std::string path;  // "" a file holding text
        std::string text;
        std::string reason;
    } cases[] = {
        {"missing file", dir + "/absent.conf", "", "No such file or directory"},
        {"directory", dir, "", "not a regular file"},
        {"malformed", "", "[{client, [{certfile, \"x\"}]]", "line 1: expected ',' or '}'"},
        {"unknown option", "", "[{client, [{verify, verify_peer}, {pinning, true}]}].",
         "unknown client option pinning"},
        {"CRLs over the network", "", "[{client, [{cacertfile, \"CERTS/ca.pem\"}, {crl_check, true}]}].",
         "client option crl_check needs {crl_cache, {ssl_crl_hash_dir, {internal, [{dir, Dir}]}}} (the tools "
         "fetch no CRL over the network)"},
        {"no CA", "", "[{client, [{certfile, \"CERTS/client.pem\"}]}].",
         "verify_peer needs cacertfile or cacerts: the tools trust no CA the file does not name"},
        {"certificate missing", "", "[{client, [{certfile, \"CERTS/none.pem\"}, {verify, verify_none}]}].",
         "certfile CERTS/none.pem: No such file or directory"},
        {"not a certificate", "", "[{client, [{certfile, \"CERTS/ca_db/index.txt\"}, {verify, verify_none}]}].",
         "certfile CERTS/ca_db/index.txt: no start line"},
        {"key of another certificate", "",
         "[{client, [{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/node.key\"}, {verify, verify_none}]}].",
         "keyfile CERTS/node.key: key values mismatch"},
        {"wrong password", "",
         "[{client, [{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client_pw.key\"}, "
         "{password, \"nope\"}, {verify, verify_none}]}].",
         "keyfile CERTS/client_pw.key: bad decrypt"},
        {"wrong password that passes the padding check", "",
         "[{client, [{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client_pw.key\"}, "
         "{password, \"" + padding_passing_password() + "\"}, {verify, verify_none}]}].",
         "keyfile CERTS/client_pw.key: bad decrypt"},
        {"encrypted key, no password", "",
         "[{client, [{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client_pw.key\"}, "
         "{verify, verify_none}]}].",
         "keyfile CERTS/client_pw.key: bad decrypt"},
        {"CRL directory missing", "",
         "[{client, [{cacertfile, \"CERTS/ca.pem\"}, {crl_check, peer}, "
         "{crl_cache, {ssl_crl_hash_dir, {internal, [{dir, \"CERTS/none\"}]}}}]}].",
         "crl_cache directory CERTS/none: No such file or directory"},
        {"CA file missing", "", "[{client, [{cacertfile, \"/nonexistent/ca.pem\"}]}].",
         "cacertfile /nonexistent/ca.pem: No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Rows with an empty path have their text written to `bad.conf`, with CERTS replaced by
        // the TLS directory.
        std::string path = c.path;
        if (path.empty()) {
            path = temp_path("bad.conf");
            write_file(path, replace_all(c.text, "CERTS", tls_dir()));
        }
        for (const char *tool : {"recview", "nodejoin"}) {
            // Both tools must refuse the file alike: recview with `-l` and nodejoin with `-i`.
            tool_result r = run(tool, {tool == std::string("recview") ? "-l" : "-i", name(0)}, {with(path)});
            EXPECT_EQ(2, r.status);
            EXPECT_EQ("", r.out);
            std::string start = path + ": " + replace_all(c.reason, "CERTS", tls_dir());
            EXPECT_EQ(0u, r.err.find(start)) << r.err;
            // The newline's position must be the last byte, so stderr is exactly one line.
            EXPECT_EQ(r.err.size() - 1, r.err.find('\n')) << "one line: " << r.err;
        }
    }
    // The node's log stays empty: neither tool got as far as a call.
    EXPECT_EQ("", nodes[0]->log());
}

// -ssl_dist_opt's words that cannot be used end the tools as a bad file does,
// named by the variable; both variables at once are ambiguous.
TEST_F(Tls, BadDistOptWordsEndWithStatus2)
{
    // Errors here are named by the variable, not a file path, and stderr is compared whole. The
    // last row sets both variables and must be refused as ambiguous.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"NODETOOLS_SSL_DIST_OPT=client_certfile"},
         "NODETOOLS_SSL_DIST_OPT: an option without a value: client_certfile\n"},
        {{"NODETOOLS_SSL_DIST_OPT=client_pinning yes"},
         "NODETOOLS_SSL_DIST_OPT: unknown option client_pinning (erl refuses it too)\n"},
        {{"NODETOOLS_SSL_DIST_OPT=client_verify verify_peer"},
         "NODETOOLS_SSL_DIST_OPT: verify_peer needs cacertfile or cacerts: the tools trust no CA the file does not "
         "name\n"},
        {{"NODETOOLS_SSL_DIST_OPT=client_verify verify_none", with(tools_optfile())},
         "NODETOOLS_SSL_DIST_OPTFILE and NODETOOLS_SSL_DIST_OPT are both set: set one\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first[0]);
        tool_result r = run("recview", {"-l", name(0)}, c.first);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(c.second, r.err);
    }
    EXPECT_EQ("", nodes[0]->log());
}

// A refused TLS connection is an unreachable node; -v gives OpenSSL's reason.
TEST_F(Tls, RefusedConnections)
{
    // A HOME whose cookie file differs from the cluster's, made read-only for its owner with mode
    // 0400.
    std::string other_cookie = temp_path("home");
    mkdir(other_cookie.c_str(), 0700);
    write_file(other_cookie + "/.erlang.cookie", "not the cluster's");
    chmod((other_cookie + "/.erlang.cookie").c_str(), 0400);  // as Erlang wants it: no warning
    struct {
        const char *name;
        std::vector<std::string> env;
    } cases[] = {
        {"no optfile", {"NODETOOLS_SSL_DIST_OPTFILE"}},
        {"client certificate from another CA",
         {with(client_optfile("[{certfile, \"CERTS/other_client.pem\"}, {keyfile, \"CERTS/other_client.key\"}, "
                              "{cacertfile, \"CERTS/ca.pem\"}]"))}},
        {"expired client certificate",
         {with(client_optfile("[{certfile, \"CERTS/expired.pem\"}, {keyfile, \"CERTS/expired.key\"}, "
                              "{cacertfile, \"CERTS/ca.pem\"}]"))}},
        {"no client certificate", {with(client_optfile("[{cacertfile, \"CERTS/ca.pem\"}]"))}},
        {"node signed by a CA we do not trust",
         {with(client_optfile("[{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, "
                              "{cacertfile, \"CERTS/other_ca.pem\"}]"))}},
        {"another cookie", {with(tools_optfile()), "HOME=" + other_cookie}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tool_result r = run("recview", {"-l", name(0)}, c.env);
        // Every row is the same refusal to both tools: status 1 and "unreachable (-1)". Only
        // recview's message ends in a newline.
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("Node " + name(0) + " is unreachable (-1)\n", r.err);
        r = run("nodejoin", {"-k", "-i", name(0)}, c.env);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Node " + name(0) + " is unreachable (-1)", r.err);
    }
    // Over TLS 1.2 the node refuses our certificate inside the TLS handshake;
    // over TLS 1.3 only after it, at the first read of the distribution handshake.
    for (const char *version : {"'tlsv1.2'", "'tlsv1.3'"}) {
        SCOPED_TRACE(version);
        std::string optfile = client_optfile("[{certfile, \"CERTS/other_client.pem\"}, "
                                             "{keyfile, \"CERTS/other_client.key\"}, "
                                             "{cacertfile, \"CERTS/ca.pem\"}, {versions, [" +
                                             std::string(version) + "]}]");
        tool_result r = run("recview", {"-l", name(0)}, {with(optfile)});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Node " + name(0) + " is unreachable (-1)\n", r.err);
    }
    // No call reached node 0 in any of these runs.
    EXPECT_EQ("", nodes[0]->log());
}

// With -v the reason follows the unreachable message: which side refused and
// why, from the TLS alert or the check of the node's certificate.
TEST_F(Tls, VerboseGivesTheReason)
{
    std::string other_cookie = temp_path("home");
    mkdir(other_cookie.c_str(), 0700);
    write_file(other_cookie + "/.erlang.cookie", "not the cluster's");
    chmod((other_cookie + "/.erlang.cookie").c_str(), 0400);  // as Erlang wants it: no warning
    // The plain node serves the one row that sets `plain_node`; every other row goes to TLS node
    // 0.
    erl_node plain("plain");
    std::string refused = "the node refused the TLS connection: ";
    struct {
        const char *name;
        std::vector<std::string> env;
        bool plain_node;
        std::string reason;
    } cases[] = {
        {"no optfile", {"NODETOOLS_SSL_DIST_OPTFILE"}, false,
         "the node answered in TLS: it runs TLS distribution (set NODETOOLS_SSL_DIST_OPTFILE to the cluster's "
         "optfile)"},
        {"node signed by a CA we do not trust",
         {with(client_optfile("[{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, "
                              "{cacertfile, \"CERTS/other_ca.pem\"}]"))},
         false,
         "the tools refused the node's certificate: self-signed certificate in certificate chain (no CA of "
         "cacertfile signed it)"},
        {"node named otherwise in the file",
         {with(client_optfile("[{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, "
                              "{cacertfile, \"CERTS/ca.pem\"}, {server_name_indication, \"db.example\"}]"))},
         false, "the tools refused the node's certificate: hostname mismatch (it does not name db.example)"},
        {"our certificate from another CA, TLS 1.2",
         {with(client_optfile("[{certfile, \"CERTS/other_client.pem\"}, {keyfile, \"CERTS/other_client.key\"}, "
                              "{cacertfile, \"CERTS/ca.pem\"}, {versions, ['tlsv1.2']}]"))},
         false, refused + "unknown CA (it does not trust the CA that signed the tools' certificate)"},
        {"our certificate from another CA, TLS 1.3",
         {with(client_optfile("[{certfile, \"CERTS/other_client.pem\"}, {keyfile, \"CERTS/other_client.key\"}, "
                              "{cacertfile, \"CERTS/ca.pem\"}, {versions, ['tlsv1.3']}]"))},
         false, refused + "unknown CA (it does not trust the CA that signed the tools' certificate)"},
        {"our certificate expired",
         {with(client_optfile("[{certfile, \"CERTS/expired.pem\"}, {keyfile, \"CERTS/expired.key\"}, "
                              "{cacertfile, \"CERTS/ca.pem\"}]"))},
         false, refused + "certificate expired (the tools' certificate has expired)"},
        {"no certificate of ours, TLS 1.2", {with(client_optfile("[{cacertfile, \"CERTS/ca.pem\"}]"))}, false,
         refused + "handshake failure (it requires a certificate: the optfile gives no certfile)"},
        {"no certificate of ours, TLS 1.3",
         {with(client_optfile("[{cacertfile, \"CERTS/ca.pem\"}, {versions, ['tlsv1.3']}]"))}, false,
         refused + "certificate required (it requires a certificate: the optfile gives no certfile)"},
        // The plain node takes the TLS hello for the start of a long message and waits.
        {"TLS to a plain node", {with(tools_optfile()), "NODETOOLS_NET_SETUPTIME=2"}, true,
         "the node did not complete the TLS handshake within the set-up time (2 s): it may not run TLS "
         "distribution, or it is frozen or overloaded"},
        {"another cookie", {with(tools_optfile()), "HOME=" + other_cookie}, false,
         "the node refused the handshake: another cookie, or a long/short name mismatch (-name against -sname)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &node = c.plain_node ? plain.name() : name(0);
        tool_result r = run("recview", {"-v", "-l", node}, c.env);
        EXPECT_EQ(1, r.status);
        // With `-v`, stderr is exactly two lines: the unreachable message, then "Reason: " and the
        // case's reason.
        EXPECT_EQ("Node " + node + " is unreachable (-1)\nReason: " + c.reason + "\n", r.err);
    }
}

// A frozen TLS node: at set-up the TLS handshake ends at the set-up time; in
// the middle of a stream the tool ends at the tick time, as over plain TCP.
TEST(TlsFrozen, SetUpAndMidStreamEndInTime)
{
    // A frozen TLS node must end the run within the 2 s set-up time plus 8 s of slack.
    erl_node at_setup("tlsfz", node_kind::fixture, {}, node_dist::tls);
    at_setup.freeze();
    auto start = std::chrono::steady_clock::now();
    tool_result r = run("recview", {"-v", "-l", at_setup.name()}, {with(tools_optfile()), "NODETOOLS_NET_SETUPTIME=2"});
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 2 + 8);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Node " + at_setup.name() + " is unreachable (-1)\nReason: the node did not complete the TLS "
              "handshake within the set-up time (2 s): it may not run TLS distribution, or it is frozen or "
              "overloaded\n",
              r.err);

    std::string file = temp_path("big.cfg");
    // Over three 262144-byte chunks, so the upload is still under way when the receiver freezes at
    // chunk 2.
    write_file(file, std::string(3 * 262144 + 100, 'u'));
    struct {
        const char *stage;
        std::vector<std::array<std::string, 3>> script;
        std::string tool;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"download", {{"oam", "mk_log_search", "fun(_) -> {ok, spec} end."},
                      {"oam", "get_log", "fun([S | _]) -> fault_fixture:sender(S, [<<\"head\\n\">>, "
                                         "binary:copy(<<\"x\">>, 200000)], freeze) end."}},
         "recview", {"-t", "traffic", "$NODE"}, 1,
         "Could not read data from the node\nCould not retreive log: traffic\n"},
        {"upload", {{"oam", "get_load_node", "fun(_) -> node() end."},
                    {"oam", "load_distribute_init",
                     "fun([S, _, _]) -> fault_fixture:receiver(S, freeze, {chunk, 2}) end."}},
         "cfgpush", {"-r", file, "$NODE"}, 255, file + ": Couldn't load file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stage);
        // A new node for each case, since each case leaves its node frozen.
        erl_node n("tlsfm", node_kind::fixture, {}, node_dist::tls);
        for (const auto &step : c.script)
            n.on(step[0], step[1], step[2]);
        std::vector<std::string> args;
        for (const auto &a : c.args)
            args.push_back(a == "$NODE" ? n.name() : a);
        start = std::chrono::steady_clock::now();
        // Tick time 3 and a 90 s run limit. The run must end within 3 s plus 10 s of slack, long
        // before that limit.
        r = run(c.tool, args, {with(tools_optfile()), "NODETOOLS_NET_TICKTIME=3"}, 90);
        took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took.count(), 3 + 10);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
    }
}

// Nodes whose own certificate is at fault: refused, saying why under -v,
// unless the file says verify_none, which is said on every run.
TEST(TlsNodeCertificate, ExpiredOrForAnotherHost)
{
    const std::string &d = tls_dir();
    // The node's own certificate is the fault: either expired or issued for another host.
    const std::pair<const char *, std::string> cases[] = {
        {"expired", "certificate has expired"},
        {"wrong_host", "hostname mismatch (it does not name " + cluster().host + ")"},
    };
    for (const auto &c : cases) {
        const char *cert = c.first;
        SCOPED_TRACE(cert);
        std::string certs = std::string("{certfile, \"") + d + "/" + cert + ".pem\"}, {keyfile, \"" + d + "/" +
                            cert + ".key\"}, {cacertfile, \"" + d + "/ca.pem\"}";
        std::string optfile = temp_path("node.conf");
        // The node uses the faulty certificate for both parts and demands a certificate from the
        // tools.
        write_file(optfile, "[{server, [" + certs + ", {verify, verify_peer}, {fail_if_no_peer_cert, true}]},"
                            " {client, [" + certs + "]}].\n");
        erl_node node("tlsbad", node_kind::fixture, {}, node_dist::tls, "", optfile);
        node.on("oam", "list_logs", "fun([]) -> \"traffic\\n\" end.");
        tool_result r = run("recview", {"-l", node.name()}, {with(tools_optfile())});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("Node " + node.name() + " is unreachable (-1)\n", r.err);
        // The same refusal with `-v`, which adds the reason the tools refused the node's
        // certificate.
        r = run("recview", {"-v", "-l", node.name()}, {with(tools_optfile())});
        EXPECT_EQ("Node " + node.name() + " is unreachable (-1)\nReason: the tools refused the node's certificate: " +
                      c.second + "\n",
                  r.err);
        std::string none = client_optfile("[{certfile, \"CERTS/client.pem\"}, {keyfile, \"CERTS/client.key\"}, "
                                          "{verify, verify_none}]");
        // With `verify_none` the same node is reached. Stderr then holds one warning line that
        // names the optfile.
        r = run("recview", {"-l", node.name()}, {with(none)});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("traffic\n", r.out);
        EXPECT_EQ(none + ": warning: {verify, verify_none}: the nodes' certificates are not checked\n", r.err);
    }
}

// A TLS node on the machine's own, dual-stack name reached over IPv6 distribution.
TEST(TlsIpv6, Inet6TlsNode)
{
    // A node on IPv6 TLS distribution must list its logs for the tools' optfile.
    erl_node node("tls6", node_kind::fixture, {}, node_dist::tls6);
    node.on("oam", "list_logs", "fun([]) -> \"traffic\\n\" end.");
    tool_result r = run("recview", {"-l", node.name()}, {with(tools_optfile())});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("traffic\n", r.out);
}

// ip6-localhost resolves only to ::1 on Debian: the port mapper is asked over
// IPv6 and the node connected over IPv6, plainly and over TLS.
TEST(Ipv6Only, NodesOnIp6Localhost)
{
    // Gathers which families ip6-localhost resolves to for stream sockets. The test runs only when
    // the name gives IPv6 and no IPv4 address.
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    bool v4 = false, v6 = false;
    if (getaddrinfo("ip6-localhost", nullptr, &hints, &res) == 0) {
        for (addrinfo *a = res; a; a = a->ai_next) {
            v4 = v4 || a->ai_family == AF_INET;
            v6 = v6 || a->ai_family == AF_INET6;
        }
        freeaddrinfo(res);
    }
    if (!v6 || v4)
        GTEST_SKIP() << "ip6-localhost does not resolve to ::1 only here (Debian's /etc/hosts maps it "
                        "so); to run this test, add \"::1 ip6-localhost\" to /etc/hosts, or run it in "
                        "a private mount namespace with such a hosts file bound over /etc/hosts";
    // Plain IPv6 runs with no optfile in the environment; TLS over IPv6 runs with the tools'
    // optfile.
    for (node_dist dist : {node_dist::tcp6, node_dist::tls6}) {
        SCOPED_TRACE(dist == node_dist::tcp6 ? "inet6_tcp" : "inet6_tls");
        erl_node node("v6", node_kind::fixture, {}, dist, "ip6-localhost");
        node.on("oam", "list_logs", "fun([]) -> \"traffic\\n\" end.");
        std::vector<std::string> env;
        if (dist == node_dist::tls6)
            env.push_back(with(tools_optfile()));
        tool_result r = run("recview", {"-l", node.name()}, env);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ("traffic\n", r.out);
        std::string file = temp_path("div.cfg"), out = temp_path("received");
        // 600000 bytes is more than two 262144-byte chunks (524288), so the upload spans three
        // chunks.
        write_file(file, std::string(600000, 'd'));
        node.on("oam", "get_load_node", "fun(_) -> node() end.");
        node.on("oam", "load_distribute_init", replace_all(CHUNK_ACK, "#OUT", out));
        r = run("cfgpush", {"-a", file, node.name()}, env);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_TRUE(read_file(out) == std::string(600000, 'd'));
    }
}

}  // namespace
