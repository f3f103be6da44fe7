// SPDX-License-Identifier: Apache-2.0
// The judging layer: what a node sends, one received message at a time. Each
// judge takes the message, its kind and its buffer, and no connection, so that
// the fuzz targets and the tests can feed it any bytes. Internal: the library,
// the fuzz targets and the tests include it; the tools do not.
// Errors: int results, 0 or more success, -1 (or the codes named) failure;
// a judge prints only what its comment says.
#pragma once

#include <string>

#include "wire.h"

// The Reply of {rex, Reply} copied into reply (no version byte): 0, or -1.
int rpc_reply(const erlang_msg *msg, const ei_x_buff *buf, term_buf *reply);
// A reply-checked call's code for the message taken as the reply: a bad type
// (printed as a term, after prefix) or a mismatch (printed as text) on standard error.
int judge_reply(const char *prefix, const erlang_msg *msg, const ei_x_buff *buf, const char *expected);
// An upload's call reply {rex, {Result, Receiver}}: 0 with Result copied, or -1.
int upload_reply(const erlang_msg *msg, const ei_x_buff *in, erlang_pid *receiver,
                 bool *receiver_is_pid, term_buf *result);
// The answer to an upload chunk: 0 an acknowledgement, 1 the receiver's normal
// exit after eof (the upload is complete), -1 failure.
int upload_ack(const erlang_msg *msg, const ei_x_buff *in, bool after_eof);
// What a message of a download asks for.
enum { STREAM_IGNORE, STREAM_CHUNK, STREAM_ANNOUNCED, STREAM_DONE, STREAM_CLOSED, STREAM_FAILED };
// Judges one download message: a chunk's data and size, a new sender in *sender.
// STREAM_CLOSED: the sender ended (the caller says so); for "exit" and for a
// refusal it prints the texts of a failed download on standard error.
int stream_message(const erlang_msg *msg, const ei_x_buff *in, bool have_sender, erlang_pid *sender,
                   const char **data, int *size);
