// The judges of what a node sends: each takes one received message, its kind
// and its buffer, and no connection, so that the fuzz targets and the tests can
// feed it any bytes. Not part of the tools' interface: the library and the
// tools' reply judges use them.
#pragma once

#include <string>

#include "nodeclient.h"

// The byte that opens an encoded term (ei writes it, but names it nowhere public).
enum { VERSION_MAGIC = 131 };

// Index just past the term at index when it is whole and well formed before end,
// else -1. Iterative: no depth of nesting that fits a buffer exhausts the stack.
int term_end(const char *buf, int index, int end);
// The Reply of {rex, Reply} copied into reply (no version byte): 0, or -1.
int rpc_reply(const erlang_msg *msg, const ei_x_buff *buf, term_buf *reply);
// call_expect's reply code for the message taken as the reply, printing as it does.
int judge_reply(const char *prefix, const erlang_msg *msg, const ei_x_buff *buf, const char *expected);
// send_file's call reply {rex, {Result, Receiver}}: 0 with Result copied, or -1.
int upload_reply(const erlang_msg *msg, const ei_x_buff *in, erlang_pid *receiver,
                 bool *receiver_is_pid, term_buf *result);
// The answer to an upload chunk: 0 an acknowledgement, 1 the receiver's normal
// exit after eof (the upload is complete), -1 failure.
int upload_ack(const erlang_msg *msg, const ei_x_buff *in, bool after_eof);
// "The node closed the connection": the sending process on the node ended (a
// download's, or a reply series').
void print_node_closed();
// What a message of a download asks for.
enum { STREAM_IGNORE, STREAM_CHUNK, STREAM_ANNOUNCED, STREAM_DONE, STREAM_FAILED };
// Judges one download message: a chunk's data and size, a new sender in *sender;
// prints receive_stream's texts for an exit signal and for "exit".
int stream_message(const erlang_msg *msg, const ei_x_buff *in, bool have_sender, erlang_pid *sender,
                   const char **data, int *size);

// cfgpush: the reply of oam:get_load_node() on node: 0 when node is the master,
// 1 when another node is (its name in master), -1 when no master can be had.
int master_node(const term_buf &reply, const char *node, std::string *master);
