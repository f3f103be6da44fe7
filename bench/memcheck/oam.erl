%% SPDX-License-Identifier: Apache-2.0
%% The memcheck node: an upload receiver that discards, a download sender of N
%% chunks (the log type is N), a hook that lists N texts (the table is N).
-module(oam).
-export([start/0, get_load_node/0, load_distribute_init/3, load/1, mk_log_search/4, get_log/5]).

start() ->
    spawn(fun() -> register(hook, self()), hook() end),
    ok.

get_load_node() -> node().

load_distribute_init(Self, _File, _Tmp) ->
    Caller = self(),
    Receiver = spawn(fun() -> link(Self), Caller ! linked, discard(Self) end),
    receive linked -> ok end,
    {"ok", Receiver}.

discard(Self) ->
    receive
        Chunk when is_binary(Chunk) -> Self ! ok, discard(Self);
        eof -> ok
    end.

load(_Configs) -> ok.

mk_log_search(_Begin, _End, _RegExp, _Filters) -> {ok, spec}.

get_log(Self, Count, _Follow, _View, _Spec) ->
    N = list_to_integer(Count),
    spawn(fun() ->
                  Chunk = binary:copy(<<$x>>, 262138),
                  receive cont -> ok end,
                  [begin Self ! Chunk, receive cont -> ok end end || _ <- lists:seq(1, N)],
                  Self ! done,
                  receive done -> ok after 5000 -> ok end
          end).

hook() ->
    receive
        [Self, dump, Table | _] ->
            N = list_to_integer(atom_to_list(Table)),
            Text = binary:copy(<<"k\tv\n">>, 1000),
            spawn(fun() -> [Self ! Text || _ <- lists:seq(1, N)], Self ! eof end);
        _ ->
            ok
    end,
    hook().
