// SPDX-License-Identifier: Apache-2.0
// The upload stream: a local file to a linked receiver on a node, chunk by chunk.
#include <memory>

#include "judging.h"
#include "stream.h"

namespace {

// A binary term with version byte: 131, BINARY_EXT, 4-byte big-endian length.
enum { CHUNK_HEADER = 6 };

// Written in front of the n bytes read, so the chunk is sent without a copy.
void put_chunk_header(char *buf, int n)
{
    unsigned char *h = reinterpret_cast<unsigned char *>(buf);
    h[0] = VERSION_MAGIC;
    h[1] = ERL_BINARY_EXT;
    h[2] = static_cast<unsigned char>(n >> 24);
    h[3] = static_cast<unsigned char>(n >> 16);
    h[4] = static_cast<unsigned char>(n >> 8);
    h[5] = static_cast<unsigned char>(n);
}


// Makes the call and waits for the link and the reply {Result, Receiver};
// Result goes to result. 0, or -1 on any other exchange.
int start_receiver(int fd, const char *module, const char *function, const ei_x_buff *args,
                   ei_x_buff *in, erlang_pid *receiver, bool *receiver_is_pid, term_buf *result)
{
    rpc_send(fd, module, function, args);  // a failed send shows up in the wait
    erlang_msg msg;
    // The receiver is linked before the rex reply arrives.
    if (node_wait_message(fd, in, &msg, 0) != ERL_MSG || msg.msgtype != ERL_LINK)
        return -1;
    if (node_wait_message(fd, in, &msg, 0) != ERL_MSG)
        return -1;
    return upload_reply(&msg, in, receiver, receiver_is_pid, result);
}

// Streams the file and waits for each acknowledgement; 0 after the normal exit that follows eof.
int stream_file(int fd, int file, ei_x_buff *in, erlang_pid *receiver, bool receiver_is_pid)
{
    // One buffer for the whole upload; chunks are read straight behind the header.
    auto chunk = std::make_unique<char[]>(CHUNK_HEADER + SEND_CHUNK_SIZE);
    term_buf eof;
    ei_x_encode_version(&eof.x);
    ei_x_encode_atom(&eof.x, "eof");
    progress_meter meter(file_size(file));
    for (;;) {
        int n = file_read(file, chunk.get() + CHUNK_HEADER, SEND_CHUNK_SIZE);
        if (n < 0 || !receiver_is_pid)
            return -1;
        int rc;  // ei_send: one writev of the distribution header and the chunk
        if (n > 0) {
            put_chunk_header(chunk.get(), n);
            rc = ei_send(fd, receiver, chunk.get(), CHUNK_HEADER + n);
        } else {
            rc = ei_send(fd, receiver, eof.x.buff, eof.x.index);
        }
        if (rc < 0)
            return -1;
        erlang_msg msg;
        if (node_wait_message(fd, in, &msg, 0) != ERL_MSG)
            return -1;
        rc = upload_ack(&msg, in, n == 0);
        meter.add(n);
        if (rc != 0)
            return rc > 0 ? 0 : -1;
    }
}

}  // namespace

int send_file(int fd, const char *module, const char *function, const ei_x_buff *args,
              const char *path, term_buf *result)
{
    fd_owner file(file_open(path, FILE_READ));
    if (file.fd < 0)
        return -1;
    auto storage = std::make_unique<char[]>(RECV_BUF_SIZE);
    recv_buf in(storage.get(), RECV_BUF_SIZE);
    erlang_pid receiver{};
    bool receiver_is_pid = false;
    if (start_receiver(fd, module, function, args, &in.x, &receiver, &receiver_is_pid, result) < 0 ||
        stream_file(fd, file.fd, &in.x, &receiver, receiver_is_pid) < 0) {
        result->x.index = 0;  // the caller sees no Result after a failure
        return -1;
    }
    return 0;
}
