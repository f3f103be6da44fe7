// SPDX-License-Identifier: Apache-2.0
// The least a C client on ei does to upload a file: the yardstick for cfgpush.
// One encode (a copy) per chunk, then ei_send and one receive.
// Usage: ei_min Node File Cookie; prints the bytes sent.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <ei.h>

// The next message, ticks passed over.
static int next_message(int fd, erlang_msg *msg, ei_x_buff *in)
{
    int rc;
    // ERL_TICK is only a keep-alive from the node, so it is skipped, and the index is reset so
    // that the next real message is decoded from the start of the buffer.
    while ((rc = ei_xreceive_msg(fd, msg, in)) == ERL_TICK)
        in->index = 0;
    return rc;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: ei_min Node File Cookie\n");
        return 2;
    }
    int file = open(argv[2], O_RDONLY);
    ei_cnode cnode;
    // The alive name is built from the pid, so two runs at the same time get distinct node names.
    std::string alive = "m" + std::to_string(getpid());
    if (file < 0 || ei_init() != 0 || ei_connect_init(&cnode, alive.c_str(), argv[3], 0) < 0)
        return 1;
    int fd = ei_connect(&cnode, argv[1]);
    if (fd < 0)
        return 1;
    ei_x_buff args, in, out;
    ei_x_new(&args);
    ei_x_new(&in);
    ei_x_new(&out);
    // The RPC arguments are a list of the own pid, the file path and "/tmp/bench", closed with an
    // empty tail, and encoded without a version byte.
    ei_x_encode_list_header(&args, 3);
    ei_x_encode_pid(&args, ei_self(&cnode));
    ei_x_encode_string(&args, argv[2]);
    ei_x_encode_string(&args, "/tmp/bench");
    ei_x_encode_empty_list(&args);
    ei_rpc_to(&cnode, fd, const_cast<char *>("oam"), const_cast<char *>("load_distribute_init"), args.buff,
              args.index);
    erlang_msg msg;
    in.index = 0;
    // The reply must first be a link and then a send.
    if (next_message(fd, &msg, &in) != ERL_MSG || msg.msgtype != ERL_LINK)
        return 1;
    in.index = 0;
    if (next_message(fd, &msg, &in) != ERL_MSG || msg.msgtype != ERL_SEND)
        return 1;
    int index = 0, version, arity;
    erlang_pid receiver;
    // The send is decoded as a tuple whose second element is a tuple holding the receiver's pid
    // second; its arities are not checked.
    if (ei_decode_version(in.buff, &index, &version) < 0 || ei_decode_tuple_header(in.buff, &index, &arity) < 0 ||
        ei_skip_term(in.buff, &index) < 0 || ei_decode_tuple_header(in.buff, &index, &arity) < 0 ||
        ei_skip_term(in.buff, &index) < 0 || ei_decode_pid(in.buff, &index, &receiver) < 0)
        return 1;
    auto chunk = std::make_unique<char[]>(262144);
    long long sent = 0;
    for (;;) {
        // A read of 0 bytes at end of file sends the atom eof in place of a binary.
        int n = static_cast<int>(read(file, chunk.get(), 262144));
        if (n < 0)
            return 1;
        out.index = 0;
        ei_x_encode_version(&out);
        if (n > 0)
            ei_x_encode_binary(&out, chunk.get(), n);
        else
            ei_x_encode_atom(&out, "eof");
        if (ei_send(fd, &receiver, out.buff, out.index) < 0)
            return 1;
        in.index = 0;
        if (next_message(fd, &msg, &in) != ERL_MSG)
            return 1;
        // An exit message ends the upload, and the chunk it answers is not counted in sent.
        if (msg.msgtype == ERL_EXIT)
            break;
        sent += n;
    }
    std::printf("%lld\n", sent);
    return 0;
}
