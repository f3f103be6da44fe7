// The frame layer: what every tool's main uses: the option scanner, the
// console (progress lines, fatal errors, explanations), the cookie, the tool's
// frame (--help, --version, standard output checked at exit), stopping nodes.
// Errors: the named print-and-exit helpers (fail, show_usage, no_cookie,
// fail_unreachable, init_node) end the process and are called only from a
// tool's main flow; everything else returns int results (negative: failure)
// or nullptr.
#pragma once

#include <cstdio>

#include "link.h"
#include "stream.h"

// ---- Option scanner ------------------------------------------------------

extern int opt_index;  // next element of argv; after the scan, the first operand
extern char *opt_arg;  // argument of the option just returned, or nullptr
extern int opt_char;   // option character examined last
extern int opt_err;    // non-zero: the scanner prints its own diagnostics

int scan_option(int argc, char *const argv[], const char *option_string);

// ---- Console ---------------------------------------------------------------

void verbose(int flag, const char *format, ...) __attribute__((format(printf, 2, 3)));
void print_errno();
// Prints the text as given on standard error (no prefix, no newline added) and exits.
[[noreturn]] void fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
// With verbose_flag, why a node could not be reached: "Reason: CAUSE" on standard error.
void explain(int verbose_flag, const link_failure &why);
// fail(1, ...) for a node that node_connect could not reach; with verbose_flag
// the reason follows on a line of its own.
[[noreturn]] void fail_unreachable(int verbose_flag, const link_failure &why, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// node_init for a tool's main: refused TLS settings end the run with their line
// and status 2, any other failure with failure_text and status 1; a notice the
// settings give (a weakened check) goes to standard error.
void init_node(int number, const char *cookie, const char *failure_text);

// ---- Cookie ----------------------------------------------------------------

// $HOME/.erlang.cookie, one trailing newline removed; nullptr when unreadable.
const char *read_cookie();
// "$HOME/.erlang.cookie not found or with wrong permissions" and status 2.
[[noreturn]] void no_cookie();

// ---- The tool's frame: help, version, standard output ----------------------

// The first call in every tool's main. --help or --version as the only argument
// prints the usage text (through print_usage) or "TOOL (nodetools) VERSION" on
// standard output and exits 0. From then on standard output is written out before
// anything goes to standard error, and a run whose standard output could not all
// be written ends with one line naming the cause on standard error and, where it
// would have ended with 0, status 1.
void tool_start(const char *tool, int argc, char **argv, void (*print_usage)(FILE *stream));
// The usage text given to tool_start on standard error, and status 2.
[[noreturn]] void show_usage();
// Writes out standard output now. -1, with the cause line printed (once), when
// anything printed so far could not be written.
int output_check();

// ---- Stopping nodes ----------------------------------------------------------

// Connects to each node in turn and calls oam:stop_node(); an unreachable node
// is reported ("Node %s is unreachable (%d)", and its reason under -v) and passed.
void stop_nodes(int verbose_flag, char *const node_names[], int count);
