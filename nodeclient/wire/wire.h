// SPDX-License-Identifier: Apache-2.0
// The wire layer: terms as they cross the distribution, and file primitives.
// Bytes in, terms out: no sockets, no printing except print_term.
// Errors: int results, 0 or more success, -1 failure (file primitives: errno set).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include <ei.h>

// ---- Terms -----------------------------------------------------------------

// The byte that opens an encoded term (ei writes it, but names it nowhere public).
enum { VERSION_MAGIC = 131 };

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

// The reply codes of a reply-checked call; the tools print them.
enum {
    REPLY_OK = 1,
    REPLY_RECV_ERROR = -1,
    REPLY_TIMEOUT = -2,
    REPLY_BAD_TYPE = -4,
    REPLY_MISMATCH = -5,
    REPLY_NOT_TEXT = -6,
    REPLY_OTHER = -7,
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
// Index just past the term at index when it is whole and well formed before end,
// else -1. Iterative: no depth of nesting that fits a buffer exhausts the stack.
int term_end(const char *buf, int index, int end);
// True for the kinds of message that carry a term (sends and exit signals).
bool carries_term(const erlang_msg *msg);
// Index of the message term in buf: the exit reason of an exit signal, the
// term of a send. -1 for kinds that carry no term, and for a term that does not
// decode whole within the message.
int message_term(const erlang_msg *msg, const ei_x_buff *buf, int *index);

// Control characters of a text that came from outside (a node's or a port
// mapper's name) made visible: \n, \t, \xNN. What is printed of it stays one line.
std::string escaped(std::string_view text);

// ---- File primitives -------------------------------------------------------

enum { FILE_READ = 1, FILE_WRITE = 2, FILE_RDWR = 4, FILE_CREATE = 8 };

int file_open(const char *path, int flags);
int file_read(int fd, void *buffer, int size);
int file_write(int fd, const void *data, int length);
int file_close(int fd);
// Size of a regular file open as fd; -1 for anything else.
long long file_size(int fd);

// Closes a descriptor (a file's or a socket's) on every way out of a scope.
struct fd_owner {
    int fd;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
};
