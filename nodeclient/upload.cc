// The upload stream: a local file to a linked receiver on a node, chunk by chunk.
#include <memory>

#include "nodeclient.h"

namespace {

// Closes the local file on every way out of the upload.
struct file_owner {
    int fd;
    explicit file_owner(int f) : fd(f) {}
    ~file_owner()
    {
        if (fd >= 0)
            file_close(fd);
    }
    file_owner(const file_owner &) = delete;
    file_owner &operator=(const file_owner &) = delete;
};

// The next message, ticks passed over; ERL_MSG or ERL_ERROR.
int next_message(int fd, ei_x_buff *buf, erlang_msg *msg)
{
    int rc;
    while ((rc = node_receive(fd, buf, msg, 0)) == ERL_TICK) {
    }
    return rc;
}

bool is_atom_named(const char *buf, int index, const char *name)
{
    std::string text;
    return atom_text(buf, index, &text) == 0 && text == name;
}

}  // namespace

int send_file(int fd, const char *module, const char *function, const ei_x_buff *args,
              const char *path, term_buf *result)
{
    file_owner file(file_open(path, FILE_READ));
    if (file.fd < 0)
        return -1;
    rpc_send(fd, module, function, args);  // a failed send shows up in the wait

    auto storage = std::make_unique<char[]>(RECV_BUF_SIZE);
    recv_buf in(storage.get(), RECV_BUF_SIZE);
    erlang_msg msg;
    // The receiver is linked before the rex reply arrives.
    if (next_message(fd, &in.x, &msg) != ERL_MSG || msg.msgtype != ERL_LINK)
        return -1;
    if (next_message(fd, &in.x, &msg) != ERL_MSG || msg.msgtype != ERL_SEND)
        return -1;
    int index;
    if (message_term(&msg, &in.x, &index) < 0 || tuple_element(in.x.buff, &index, 2) < 0)
        return -1;
    // Reply = {Result, Receiver}
    int arity;
    if (ei_decode_tuple_header(in.x.buff, &index, &arity) < 0 || arity < 2)
        return -1;
    int result_start = index;
    if (ei_skip_term(in.x.buff, &index) < 0)
        return -1;
    int result_end = index;
    erlang_pid receiver;
    bool receiver_is_pid = ei_decode_pid(in.x.buff, &index, &receiver) == 0;
    result->x.index = 0;
    if (ei_x_append_buf(&result->x, in.x.buff + result_start, result_end - result_start) < 0)
        return -1;

    auto chunk = std::make_unique<char[]>(SEND_CHUNK_SIZE);
    term_buf out;
    for (;;) {
        int n = file_read(file.fd, chunk.get(), SEND_CHUNK_SIZE);
        if (n < 0)
            return -1;
        out.x.index = 0;
        ei_x_encode_version(&out.x);
        if (n > 0)
            ei_x_encode_binary(&out.x, chunk.get(), n);
        else
            ei_x_encode_atom(&out.x, "eof");
        if (!receiver_is_pid || node_send(fd, &receiver, &out.x) < 0)
            return -1;
        if (next_message(fd, &in.x, &msg) != ERL_MSG)
            return -1;
        if (msg.msgtype == ERL_EXIT) {
            // Only the receiver's normal exit after eof completes the upload.
            if (n == 0 && message_term(&msg, &in.x, &index) == 0 &&
                is_atom_named(in.x.buff, index, "normal"))
                return 0;
            return -1;
        }
        std::string ack;
        if (message_term(&msg, &in.x, &index) < 0 || atom_text(in.x.buff, index, &ack) < 0)
            return -1;
    }
}
