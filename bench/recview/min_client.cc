// SPDX-License-Identifier: Apache-2.0
// The least a C node on ei does to take the log stream: connect, start the
// sender, then receive each binary into one fixed buffer and answer "cont".
// The yardstick for recview. Usage: min_client NODE COOKIE; prints "Bytes Seconds".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <ei.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: min_client NODE COOKIE\n");
        return 2;
    }
    // The clock starts before the connect, so the printed time includes setting up the connection.
    auto start = std::chrono::steady_clock::now();
    ei_init();
    ei_cnode ec;
    std::string alive = "m" + std::to_string(getpid());
    if (ei_connect_init(&ec, alive.c_str(), argv[2], 0) < 0)
        return 1;
    int fd = ei_connect(&ec, argv[1]);
    if (fd < 0)
        return 1;
    ei_x_buff args, cont;
    ei_x_new(&args);
    // The get_log arguments are the own pid, the string "bench", false, normal and the atom bench,
    // with no version byte.
    ei_x_format_wo_ver(&args, "[~p, ~s, false, normal, bench]", ei_self(&ec), "bench");
    // The "cont" reply is encoded once and resent unchanged for every message.
    ei_x_new_with_version(&cont);
    ei_x_encode_atom(&cont, "cont");
    if (ei_rpc_to(&ec, fd, const_cast<char *>("oam"), const_cast<char *>("get_log"), args.buff, args.index) < 0)
        return 1;
    static char storage[262144];
    // Every message is received into this one static buffer, and the index is reset before each
    // receive.
    ei_x_buff in{storage, sizeof storage, 0};
    erlang_pid sender{};
    long long bytes = 0;
    for (;;) {
        erlang_msg msg;
        in.index = 0;
        // A timeout of 0 waits with no limit.
        int rc = ei_receive_msg_tmo(fd, &msg, &in, 0);
        if (rc == ERL_TICK)
            continue;
        if (rc != ERL_MSG || msg.msgtype != ERL_SEND)
            return 1;
        int index = 0, version, type, size;
        ei_decode_version(in.buff, &index, &version);
        // For a binary, ei_get_type's size is its byte count, so bytes are counted without
        // decoding the data.
        ei_get_type(in.buff, &index, &type, &size);
        if (type == ERL_BINARY_EXT) {
            bytes += size;
        } else if (type == ERL_ATOM_EXT || type == ERL_SMALL_ATOM_UTF8_EXT || type == ERL_ATOM_UTF8_EXT) {
            ei_x_buff done;
            ei_x_new_with_version(&done);
            ei_x_encode_atom(&done, "done");
            ei_send(fd, &sender, done.buff, done.index);
            break;
        } else {  // {rex, Sender}
            int arity;
            ei_decode_tuple_header(in.buff, &index, &arity);
            ei_skip_term(in.buff, &index);
            if (ei_decode_pid(in.buff, &index, &sender) < 0)
                return 1;
        }
        // Every message but the final atom is answered with "cont", including the rpc reply.
        if (ei_send(fd, &sender, cont.buff, cont.index) < 0)
            return 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lld %.6f\n", bytes, s);
    return 0;
}
