%% SPDX-License-Identifier: Apache-2.0
%% The bench node's oam: only the log search, with a sender that streams
%% BENCH_BYTES (default 1 GiB) in binaries of BENCH_CHUNK bytes (default the
%% most a tool takes, 262138), each after the receiver's "cont", then "done".
-module(oam).
-export([mk_log_search/4, get_log/5]).

mk_log_search(_Begin, _End, _RegExp, _Filters) -> {ok, bench}.

get_log(Self, _LogType, _Follow, _View, _Spec) ->
    Total = list_to_integer(os:getenv("BENCH_BYTES", "1073741824")),
    Size = list_to_integer(os:getenv("BENCH_CHUNK", "262138")),
    spawn(fun() ->
                  Chunk = binary:copy(<<$x>>, Size),
                  receive cont -> ok end,
                  send(Self, Chunk, Total)
          end).

send(Self, Chunk, Left) when Left > 0 ->
    Part = case Left >= byte_size(Chunk) of
               true -> Chunk;
               false -> binary:part(Chunk, 0, Left)
           end,
    Self ! Part,
    receive cont -> send(Self, Chunk, Left - byte_size(Part)) end;
send(Self, _Chunk, _Left) ->
    Self ! done,
    receive done -> ok after 5000 -> ok end.
