// SPDX-License-Identifier: Apache-2.0
// The link layer: the tool's C-node identity, connections to nodes (TCP or TLS,
// through the port mapper or straight to ERL_DIST_PORT), messages and remote
// calls, every wait bounded.
// Errors: int results, 0 or more success, negative failure. A connection that
// could not be made gives its documented code (-1, -3, -4) and fills a
// link_failure with the step and the cause; nothing is kept for a later call
// to read. Only judge_reply's texts are printed (call_expect's contract).
#pragma once

#include <string>
#include <vector>

#include "wire.h"

// ---- Node identity and connection -----------------------------------------

// The step of a connection set-up.
enum link_step { STEP_NONE, STEP_NAME, STEP_RESOLVE, STEP_PORT_MAPPER, STEP_TCP, STEP_HANDSHAKE, STEP_DONE };

// Why the identity could not be set up or a node could not be reached.
struct link_failure {
    link_step step = STEP_NONE;  // the step that failed
    std::string cause;           // one line in the operator's terms, without newline
    std::string notice;          // a line to print on every run (a weakened TLS check), or empty
};

// node_init's codes beyond -1.
enum { INIT_BAD_SETTINGS = -2 };

// The C node "c<number>@<short host>" with creation 0 and the cookie, on the
// transport the environment asks for (TLS when NODETOOLS_SSL_DIST_OPTFILE is
// set). 0; -1 when the identity cannot be set up (why->cause may say why: an
// unresolvable host); INIT_BAD_SETTINGS when the TLS settings are refused
// (why->cause: "FILE: REASON").
int node_init(int number, const char *cookie, link_failure *why);
// Connects to "alive@host": the descriptor, or -1 (no '@', unresolvable host,
// failed handshake), -3 (no such name at the port mapper, or no port mapper),
// -4 (TCP failed), with *why filled in. Port mapper, TCP connect and handshake
// together take at most the set-up time (NODETOOLS_NET_SETUPTIME seconds, 7 by
// default). With ERL_DIST_PORT set, the node is taken to listen on that port
// and no port mapper is asked. A node that answers the handshake with "alive"
// (our name is in use there) is tried again under a fresh name, at most three
// tries in all; the identity takes a fresh name only with the connection made
// under it, and keeps it for the rest of the run.
int node_connect(const char *node_name, link_failure *why);
// 0 when node_name can name a node (an atom holding '@'), else -1 with *why.
int check_node_name(const char *node_name, link_failure *why);
int node_close(int fd);
// Why the connection on fd was dropped, when the node sent what no node would
// ("the node sent a malformed message (...)"), else "". Kept with the
// descriptor, also once closed, until another connection takes it.
std::string node_malformed(int fd);
// The same for every connection of this run that was dropped so, in order.
std::vector<std::string> node_malformed_all();
// The identity's node name: node_init's, or the fresh name of a connection made.
const char *node_this_name();
// The tool's own process identifier on connection fd (Self).
void node_self(int fd, erlang_pid *self);
// Appends Self to an argument list being built.
int encode_self(ei_x_buff *x, int fd);

// ---- Messages --------------------------------------------------------------

// Milliseconds on the monotonic clock, for deadlines.
long long clock_ms();
// Waits for the next message, answering the node's ticks: ERL_MSG; ERL_TIMEOUT
// once the deadline (a clock_ms() time; 0: none) has passed, whatever ticked
// meanwhile; ERL_ERROR when the connection failed, or was lost: in a wait
// without deadline, nothing at all (not even a tick) for the tick time
// (NODETOOLS_NET_TICKTIME seconds, 60 by default). A message that does not
// decode whole or does not fit buf is ERL_ERROR too.
int node_wait_until(int fd, ei_x_buff *buf, erlang_msg *msg, long long deadline);
// node_wait_until with a deadline timeout_ms from now (0: none).
int node_wait_message(int fd, ei_x_buff *buf, erlang_msg *msg, unsigned timeout_ms);
int node_send(int fd, erlang_pid *to, const ei_x_buff *term);
int node_reg_send(int fd, const char *name, const ei_x_buff *term);

// ---- Remote calls ----------------------------------------------------------

enum { CALL_EXPECT_TIMEOUT = 180000 };

// Sends {Self, {call, Module, Function, Args, user}} to rex. args: a list
// encoded without version byte.
int rpc_send(int fd, const char *module, const char *function, const ei_x_buff *args);
// Calls and waits without limit, passing over ticks; the Reply of {rex, Reply}
// is copied into reply (no version byte). 0, or -1 when no reply came.
int rpc(int fd, const char *module, const char *function, const ei_x_buff *args, term_buf *reply);
// A remote call whose reply must be the text expected (atom or flat list): a
// REPLY_ code; prefix goes before the reply printed on a mismatch or bad type.
int call_expect(int fd, const char *module, const char *function, const ei_x_buff *args,
                const char *expected, const char *prefix = "");
