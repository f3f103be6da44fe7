%% SPDX-License-Identifier: Apache-2.0
%% The benchmark's node: it names itself master, discards uploaded bytes while
%% acknowledging each chunk, and accepts any load.
-module(oam).
-export([get_load_node/0, load_distribute_init/3, load/1]).

get_load_node() -> node().

load_distribute_init(Self, _File, _Tmp) ->
    Caller = self(),
    Receiver = spawn(fun() -> link(Self), Caller ! linked, discard(Self) end),
    receive linked -> ok end,  % the link is out before the reply
    {"ok", Receiver}.

load(_Configs) -> ok.

discard(Self) ->
    receive
        Chunk when is_binary(Chunk) -> Self ! ok, discard(Self);
        eof -> ok
    end.
