// SPDX-License-Identifier: Apache-2.0
// The frame layer: what every tool's main uses: the option scanner, the
// console (progress lines, fatal errors, explanations), the cookie, the tool's
// frame (--help, --version, standard output checked at exit, the start up to
// the connection), stopping nodes.
// Errors: the named print-and-exit helpers (fail, show_usage, no_cookie,
// fail_unreachable, tool_init_node, tool_connect, tool_unreachable) end the
// process and are called only from a tool's main flow; everything else returns
// int results (negative: failure) or nullptr.
#pragma once

#include <cstdio>
#include <string>

#include "link.h"
#include "stream.h"

// ---- Option scanner ------------------------------------------------------

extern int opt_index;  // next element of argv; after the scan, the first operand
extern char *opt_arg;  // argument of the option just returned, or nullptr
extern int opt_char;   // option character examined last
extern int opt_err;    // non-zero: the scanner prints its own diagnostics

int scan_option(int argc, char *const argv[], const char *option_string);

// ---- Console ---------------------------------------------------------------

// A progress line of -v on standard output, written out at once (with what
// standard output held before it).
void verbose(int flag, const char *format, ...) __attribute__((format(printf, 2, 3)));
// With verbose_flag, after the failure line of a bounded wait that ran out:
// "Reason: WHAT within SECONDS s" on standard error.
void explain_wait(int verbose_flag, const char *what, int seconds);
// explain_wait for a call_expect that gave rc: when that is REPLY_TIMEOUT,
// "Reason: no reply to MODULE:FUNCTION within 180 s".
void explain_call_timeout(int verbose_flag, int rc, const char *module, const char *function);
void print_errno();
// Prints the text as given on standard error (no prefix, no newline added) and exits.
[[noreturn]] void fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
// With verbose_flag, why a node could not be reached: "Reason: CAUSE" on standard error.
void explain(int verbose_flag, const link_failure &why);
// With verbose_flag, when the tool ends: for each connection dropped because
// its node sent a malformed message, "Reason: the node sent a malformed
// message (WHAT)" on standard error, after the failure the tool printed.
void explain_at_exit(int verbose_flag);
// fail(1, ...) for a node that node_connect could not reach; with verbose_flag
// the reason follows on a line of its own.
[[noreturn]] void fail_unreachable(int verbose_flag, const link_failure &why, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// ---- Cookie ----------------------------------------------------------------

// The file the cookie comes from, and what an Erlang node would make of it.
struct cookie_file {
    std::string path;             // NODETOOLS_COOKIE_FILE, or $HOME/.erlang.cookie
    bool from_variable = false;   // named by NODETOOLS_COOKIE_FILE
    bool open_to_others = false;  // group or others have access: Erlang nodes refuse the file
    bool read_otherwise = false;  // a node takes the cookie without the \r, \n, blanks that end it
};

// The cookie file's content (at most 1024 bytes), one trailing newline removed;
// nullptr when unreadable. file, when given, tells which file and how it stands.
const char *read_cookie(cookie_file *file = nullptr);
// "$HOME/.erlang.cookie not found or with wrong permissions" and status 2.
[[noreturn]] void no_cookie();
// Judges the cookie read_cookie gave, once the command line is accepted: none
// ends the tool with status 2 ("<path> not found or with wrong permissions");
// a file Erlang nodes refuse for its permissions is a warning on standard
// error, and with verbose_flag so is a cookie whose end they read otherwise.
void check_cookie(const char *cookie, const cookie_file &file, int verbose_flag);

// ---- The tool's frame: help, version, standard output, the start ------------

// When the cookie is read: first thing, judged only once the command line is
// accepted; or only when the tool is about to connect.
enum cookie_time { COOKIE_FIRST, COOKIE_WHEN_CONNECTING };
// How the start says that a node cannot be reached (code: node_connect's).
enum unreachable_form {
    UNREACHABLE_LINE,      // "Node NODE is unreachable (CODE)\n"
    UNREACHABLE_UNENDED,   // "Node NODE is unreachable (CODE)", without the newline
    UNREACHABLE_TOOL_LINE, // "TOOL: Node is unreachable\n"
};

// What sets one tool's start apart from the others'. The defaults are the
// start most tools make.
struct tool_frame {
    const char *name;                   // the fixed program name
    void (*print_usage)(FILE *stream);  // the usage text
    const char *first_stage = nullptr;  // interrupts caught from the start with this line; nullptr: not
    unreachable_form unreachable = UNREACHABLE_LINE;
    cookie_time cookie = COOKIE_FIRST;
    int node_number = 0;                // the C node's number: "c<number>"; 0: the process id
    bool tells_steps = true;            // -v says "Initializing node communication", "Connecting to NODE"
    const char *init_failure = "Can't initialize node communication";  // printed as it is, no newline
};

// The first call in every tool's main. --help or --version as the only argument
// prints the usage text or "TOOL (nodetools) VERSION" on standard output and
// exits 0. From then on standard output is written out before anything goes to
// standard error, and a run whose standard output could not all be written ends
// with one line naming the cause on standard error and, where it would have
// ended with 0, status 1. Then interrupts are caught (frame.first_stage), and
// the cookie is read (COOKIE_FIRST).
void tool_start(const tool_frame &frame, int argc, char **argv);
// The usage text given to tool_start on standard error, and status 2.
[[noreturn]] void show_usage();
// Once the command line is accepted: the cookie judged (check_cookie), read
// only now with COOKIE_WHEN_CONNECTING.
void tool_check_cookie(int verbose_flag);
// The C node "c<number>" with the cookie. Refused TLS settings end the run with
// their line and status 2, any other failure with the frame's init_failure and
// status 1; a notice the settings give (a weakened check) goes to standard error.
void tool_init_node(int verbose_flag);
// A connection to node (shown as shown when given: a name from the network,
// escaped); a node that cannot be reached ends the run through tool_unreachable.
int tool_connect(int verbose_flag, const char *node, const char *shown = nullptr);
// tool_check_cookie, tool_init_node, tool_connect: the start of a tool that
// works with the one node its command line names.
int tool_join(int verbose_flag, const char *node);
// The frame's unreachable message for node and code, with the reason under -v; status 1.
[[noreturn]] void tool_unreachable(int verbose_flag, const link_failure &why, const char *node, int code);
// "Closing connection to NODE\n" under -v, and the connection closed.
void tool_close(int verbose_flag, int fd, const char *node);
// Writes out standard output now. -1, with the cause line printed (once), when
// anything printed so far could not be written.
int output_check();

// ---- Stopping nodes ----------------------------------------------------------

// Connects to each node in turn and calls oam:stop_node(); an unreachable node
// is reported ("Node %s is unreachable (%d)", and its reason under -v) and passed.
// stopping, when given, is told each node's index before its turn.
void stop_nodes(int verbose_flag, char *const node_names[], int count, void (*stopping)(int index) = nullptr);

// ---- Interrupts --------------------------------------------------------------

// From now on SIGINT, SIGTERM and SIGHUP print the line last given to
// interrupt_stage (nothing before the first) on standard error, then end the
// tool by that same signal. A signal ignored when the tool started stays ignored.
void interrupt_catch();
// The line an interrupt prints from now on (a newline is added). Prepared here,
// so the handler only writes it.
void interrupt_stage(const char *format, ...) __attribute__((format(printf, 1, 2)));
