%% SPDX-License-Identifier: Apache-2.0
%% The flood benchmark's node: what it sends is chosen by the text the tool
%% passes ("Scenario:N"), so that one node serves every run.
%%   recview -t flood:N    N rounds of every message kind a download passes over
%%                         (link and unlink, send to a registered name, exit
%%                         signal of the second form, group leader), a chunk
%%                         every 1000 rounds, then done
%%   recview -t plain:N    N chunks of 262138 bytes, then done (the baseline)
%%   recview -t big:N      one binary of N bytes after the announcement
%%   cfgpush               oam:get_load_node() answers with a list of BIG_REPLY
%%                         bytes (default 64 MiB)
%%   mapadm -L flood:N     N texts near the 32768-byte bound, and a link from a
%%                         new process after every tenth; then an atom
%%   mapadm -L big:N       one binary of N bytes
-module(oam).
-export([start/0, mk_log_search/4, get_log/5, get_load_node/0]).

start() ->
    spawn(fun() -> register(hook, self()), hook() end),
    ok.

mk_log_search(_Begin, _End, _RegExp, _Filters) -> {ok, bench}.

get_log(Self, Scenario, _Follow, _View, _Spec) ->
    {Kind, N} = scenario(Scenario),
    spawn(fun() -> receive cont -> ok end, stream(Kind, Self, N) end).

get_load_node() ->
    lists:duplicate(list_to_integer(os:getenv("BIG_REPLY", "67108864")), $x).

scenario(Text) ->
    [Kind, N] = string:split(Text, ":"),
    {list_to_atom(Kind), list_to_integer(N)}.

stream(flood, Self, N) ->
    Chunk = binary:copy(<<"entry\n">>, 1000),
    flood(Self, Chunk, 1, N);
stream(plain, Self, N) ->
    Chunk = binary:copy(<<$x>>, 262138),
    [begin Self ! Chunk, receive cont -> ok end end || _ <- lists:seq(1, N)],
    done(Self);
stream(big, Self, N) ->
    Self ! binary:copy(<<$x>>, N),
    receive after 60000 -> ok end.

flood(Self, _Chunk, I, N) when I > N ->
    done(Self);
flood(Self, Chunk, I, N) ->
    link(Self),
    unlink(Self),
    {no_such_name, node(Self)} ! {flood, I},
    exit(Self, odd_reason(I)),
    group_leader(self(), Self),
    case I rem 1000 of
        0 -> Self ! Chunk, receive cont -> ok end;
        _ -> ok
    end,
    flood(Self, Chunk, I + 1, N).

odd_reason(I) ->
    case I rem 5 of
        0 -> {nested, [deep, {er, [1.5, <<1:3>>, #{I => I}]}]};
        1 -> make_ref();
        2 -> self();
        3 when I rem 1000 =:= 3 -> binary:copy(<<"r">>, 200000);
        _ -> fun lists:reverse/1
    end.

done(Self) ->
    Self ! done,
    receive done -> ok after 5000 -> ok end.

%% The registered hook: [Self, dump, Table] gets the listing Table names.
hook() ->
    receive
        [Self, dump, Table | _] ->
            spawn(fun() -> listing(Self, scenario(atom_to_list(Table))) end);
        _ ->
            ok
    end,
    hook().

listing(Self, {flood, N}) ->
    Text = binary:copy(<<"k\tv\n">>, 8000),
    lists:foreach(fun(I) ->
                          Self ! Text,
                          I rem 10 =:= 0 andalso linker(Self)
                  end, lists:seq(1, N)),
    Self ! eof;
listing(Self, {big, N}) ->
    Self ! binary:copy(<<$x>>, N).

%% A process that links to the tool and stays until the tool has gone.
linker(Self) ->
    Me = self(),
    spawn(fun() -> link(Self), Me ! linked, receive after infinity -> ok end end),
    receive linked -> ok end.
