// The node client library: everything the administration tools share.
// Results are ints: 0 or more is success, negative values are failures.
#pragma once

#include <cstdio>
#include <string>

#include <ei.h>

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
// "$HOME/.erlang.cookie not found or with wrong permissions" and status 2.
[[noreturn]] void no_cookie();
void print_errno();
// Prints the text as given on standard error (no prefix, no newline added) and exits.
[[noreturn]] void fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
// fail(1, ...) for a node that node_connect could not reach; with verbose_flag
// the reason follows on a line of its own.
[[noreturn]] void fail_unreachable(int verbose_flag, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// With verbose_flag, the reason the last node_connect failed as a line on standard error.
void explain_unreachable(int verbose_flag);

// ---- File primitives -------------------------------------------------------

enum { FILE_READ = 1, FILE_WRITE = 2, FILE_RDWR = 4, FILE_CREATE = 8 };

int file_open(const char *path, int flags);
int file_read(int fd, void *buffer, int size);
int file_write(int fd, const void *data, int length);
int file_close(int fd);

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
// Judges the cookie read_cookie gave, once the command line is accepted: none
// ends the tool with status 2 ("<path> not found or with wrong permissions");
// a file Erlang nodes refuse for its permissions is a warning on standard
// error, and with verbose_flag so is a cookie whose end they read otherwise.
void check_cookie(const char *cookie, const cookie_file &file, int verbose_flag);

// ---- Terms -----------------------------------------------------------------

// Owns one ei_x_buff for a scope; ei calls take &buf.x directly.
struct term_buf {
    ei_x_buff x;
    term_buf() { ei_x_new(&x); }
    ~term_buf() { ei_x_free(&x); }
    term_buf(const term_buf &) = delete;
    term_buf &operator=(const term_buf &) = delete;
};

// A fixed receive buffer: a message larger than it is dropped by the receive.
enum { RECV_BUF_SIZE = 32768, STREAM_BUF_SIZE = 262144, SEND_CHUNK_SIZE = 262144 };

struct recv_buf {
    ei_x_buff x;
    explicit recv_buf(char *storage, int size) { x.buff = storage; x.buffsz = size; x.index = 0; }
    recv_buf(const recv_buf &) = delete;
    recv_buf &operator=(const recv_buf &) = delete;
};

// Encoding rule: the ei_x_ encodes grow their buffer and fail only when memory
// runs out (which ends the tool anyway), so their results go unchecked, except
// for an atom made from operator input: a name over 255 characters is no atom.
// encode_atom is that one checked encode: 0, or -1 with nothing to send.
int encode_atom(ei_x_buff *x, const char *name);

// Flattens io-data at *index (bytes 0-255, strings, binaries and nested lists,
// also a lone binary) into out. -1 for any other element or a zero byte.
// *index ends after the term on success.
int iolist_to_string(const char *buf, int *index, std::string *out);
// Prints the term at *index in Erlang syntax; -1 when it does not decode.
int print_term(FILE *stream, const char *buf, int index);
// Erlang type tag of the term at index (ERL_ATOM_EXT, ERL_NIL_EXT, ...), -1 if none.
int term_type(const char *buf, int index);
// True for a list cell, a string or the empty list.
bool is_list(const char *buf, int index);
// Moves *index to element n (1-based) of the tuple at *index; -1 when there is none.
int tuple_element(const char *buf, int *index, int n);
// Decodes the atom at index into text; -1 when it is not an atom.
int atom_text(const char *buf, int index, std::string *out);

// ---- Node identity and connection -----------------------------------------

// The C node "c<number>@<short host>" with creation 0 and the cookie. 0 or -1.
int node_init(int number, const char *cookie);
// Connects to "alive@host": the descriptor, or -1 (no '@', unresolvable host,
// failed handshake), -3 (no such name at the port mapper, or no port mapper),
// -4 (TCP failed). Port mapper, TCP connect and handshake together take at most
// the set-up time (NODETOOLS_NET_SETUPTIME seconds, 7 by default).
int node_connect(const char *node_name);
// 0 when node_name can name a node (an atom holding '@'), else -1, and
// node_unreachable_reason tells why.
int check_node_name(const char *node_name);
// Why the last node_connect (or check_node_name) failed: the step and its likely cause, one line
// without newline.
std::string node_unreachable_reason();
int node_close(int fd);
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
// Index of the message term in buf: the exit reason of an exit signal, the
// term of a send. -1 for kinds that carry no term, and for a term that does not
// decode whole within the message (node_wait_until gives ERL_ERROR for those).
int message_term(const erlang_msg *msg, const ei_x_buff *buf, int *index);
int node_send(int fd, erlang_pid *to, const ei_x_buff *term);
int node_reg_send(int fd, const char *name, const ei_x_buff *term);

// ---- Remote calls ----------------------------------------------------------

enum {
    REPLY_OK = 1,
    REPLY_RECV_ERROR = -1,
    REPLY_TIMEOUT = -2,
    REPLY_BAD_TYPE = -4,
    REPLY_MISMATCH = -5,
    REPLY_NOT_TEXT = -6,
    REPLY_OTHER = -7,
};
enum { CALL_EXPECT_TIMEOUT = 180000 };

// Sends {Self, {call, Module, Function, Args, user}} to rex. args: a list
// encoded without version byte.
int rpc_send(int fd, const char *module, const char *function, const ei_x_buff *args);
// Calls and waits without limit, passing over ticks; the Reply of {rex, Reply}
// is copied into reply (no version byte). 0, or -1 when no reply came.
int rpc(int fd, const char *module, const char *function, const ei_x_buff *args, term_buf *reply);
// A remote call whose reply must be the text expected (atom or flat list);
// prefix goes before the reply printed on a mismatch or bad type (mapadm's own).
int call_expect(int fd, const char *module, const char *function, const ei_x_buff *args,
                const char *expected, const char *prefix = "");

// Connects to each node in turn and calls oam:stop_node(); stopping, when
// given, is told each node's index before its turn.
void stop_nodes(int verbose_flag, char *const node_names[], int count, void (*stopping)(int index) = nullptr);

// ---- Streams ---------------------------------------------------------------

// Uploads path to the receiver that module:function(args) links to Self.
// On success the call's Result is copied into result and 0 is returned; -1 otherwise.
int send_file(int fd, const char *module, const char *function, const ei_x_buff *args,
              const char *path, term_buf *result);
// Receives an announced stream of binaries into out. 0 after "done", else 1.
// flush_flag: flush out after each chunk, before it is acknowledged (follow mode);
// a failed flush ends the reception with 1.
int receive_stream(int fd, FILE *out, int flush_flag = 0);

// ---- The tool's frame: help, version, standard output, progress -------------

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

// Size of a regular file open as fd; -1 for anything else.
long long file_size(int fd);

// A self-updating line on standard error while a transfer runs: bytes so far, the
// total when known, the rate; cleared when the meter goes. Drawn only in a tool,
// when standard error is a terminal and the bytes do not go to that terminal.
class progress_meter {
public:
    // total: the bytes to come, or -1 when unknown; out: where a download goes.
    explicit progress_meter(long long total, FILE *out = nullptr);
    ~progress_meter();
    progress_meter(const progress_meter &) = delete;
    progress_meter &operator=(const progress_meter &) = delete;
    void add(long long bytes);

private:
    bool on_;
    long long total_, done_ = 0;
    double start_, drawn_at_ = -1;
};
// Lets tool_start turn the meters on for this process.
void progress_enable(const char *tool);
// Takes a drawn line off the terminal, so that a message can take its place.
void progress_hide();

// ---- Interrupts --------------------------------------------------------------

// From now on SIGINT, SIGTERM and SIGHUP print the line last given to
// interrupt_stage (nothing before the first) on standard error, then end the
// tool by that same signal. A signal ignored when the tool started stays ignored.
void interrupt_catch();
// The line an interrupt prints from now on (a newline is added). Prepared here,
// so the handler only writes it.
void interrupt_stage(const char *format, ...) __attribute__((format(printf, 1, 2)));
