%% SPDX-License-Identifier: Apache-2.0
%% An Erlang hidden node receiving the log stream with the tool's protocol,
%% writing it to /dev/null; prints "Bytes Microseconds" and halts.
-module(bench_recv).
-export([run/1]).

run([Node]) ->
    {ok, Out} = file:open("/dev/null", [write, raw, binary]),
    {Us, Bytes} = timer:tc(fun() ->
                                   {ok, Spec} = rpc:call(Node, oam, mk_log_search,
                                                         [undefined, undefined, undefined, []]),
                                   Sender = rpc:call(Node, oam, get_log,
                                                     [self(), "bench", false, normal, Spec]),
                                   Sender ! cont,
                                   receive_loop(Sender, Out, 0)
                           end),
    io:format("~w ~w~n", [Bytes, Us]),
    halt().

receive_loop(Sender, Out, N) ->
    receive
        Bin when is_binary(Bin) ->
            ok = file:write(Out, Bin),
            Sender ! cont,
            receive_loop(Sender, Out, N + byte_size(Bin));
        done ->
            Sender ! done,
            N
    end.
