%% SPDX-License-Identifier: Apache-2.0
%% The upload protocol driven from an Erlang hidden node, for comparison with
%% cfgpush: the same call through rex, chunks of 262144 bytes, one atom per
%% chunk, eof, and the receiver's normal exit.
-module(bench_client).
-export([run/1]).

%% erl -hidden ... -run bench_client run Node File: prints "Bytes Seconds".
run([Node, File]) ->
    process_flag(trap_exit, true),
    Master = list_to_atom(Node),
    true = net_kernel:connect_node(Master),
    {ok, F} = file:open(File, [read, raw, binary]),
    T0 = erlang:monotonic_time(microsecond),
    {rex, Master} ! {self(), {call, oam, load_distribute_init, [self(), File, "/tmp/bench"], user}},
    Receiver = receive {rex, {_Result, Pid}} -> Pid end,
    Bytes = send(F, Receiver, 0),
    T1 = erlang:monotonic_time(microsecond),
    io:format("~w ~.6f~n", [Bytes, (T1 - T0) / 1.0e6]),
    halt(0).

send(F, Receiver, Sent) ->
    case file:read(F, 262144) of
        {ok, Chunk} ->
            Receiver ! Chunk,
            receive Ack when is_atom(Ack) -> send(F, Receiver, Sent + byte_size(Chunk)) end;
        eof ->
            Receiver ! eof,
            receive {'EXIT', Receiver, normal} -> Sent end
    end.
