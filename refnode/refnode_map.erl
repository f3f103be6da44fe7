%% SPDX-License-Identifier: Apache-2.0
%% Lookup tables of the reference node, kept in the cluster's Mnesia database so
%% that a table loaded through one node is seen by every node:
%%   map_table  one record per lookup table: type, entry count, generation, history
%%   map_entry  one record per entry, keyed {TabName, Key}, ordered by key
%% Each node keeps its own lookup cache (ETS, made by refnode_sup, emptied when
%% hook starts); an entry cached under an older generation of its table is
%% never used.
-module(refnode_map).
-export([check_recv/0, receive_file_init/3, handle_received_file/5]).
-export([lookup/2, clear_cache/1, reopen/1, new_cache/0, empty_cache/0]).
-export([dump/2, debug_status/3, help/1, reply/2]).

-import(refnode, [format/2]).

-record(map_table, {name, type, entries = 0, generation = 0, loaded, changed}).
-record(map_entry, {key, value}).

-define(MAX_LINE, 4000).          % bytes per line, so that every reply fits a tool's buffer
-define(CHUNK, 16000).            % bytes of listing per message
-define(CACHE_LIMIT, 100000).     % cached keys per node before the cache is emptied
-define(TYPES, [<<"exact">>, <<"prefix">>]).

%% ---- Uploads ----

check_recv() ->
    case ensure_tables() of
        ok -> ok;
        {error, Reason} -> describe(Reason, '')
    end.

receive_file_init(Self, TabName, Mode) when is_pid(Self), is_atom(TabName),
                                            (Mode =:= initialize orelse Mode =:= update) ->
    %% The random part keeps apart the files of nodes that had the same OS pid
    %% (the file of a node killed during an upload is left behind).
    Path = filename:join(refnode:temp_dir(), format("mapadm_~s_~w_~8.16.0b",
                                                    [os:getpid(), erlang:unique_integer([positive]),
                                                     rand:uniform(1 bsl 32) - 1])),
    case refnode_upload:receive_file(Self, Path, {table, TabName, Mode}, []) of
        {ok, Receiver} -> {Path, Receiver};
        {error, Reason} -> format("Cannot create ~s: ~p", [Path, Reason])
    end;
receive_file_init(Self, TabName, Mode) ->
    format("Bad arguments: ~p", [{Self, TabName, Mode}]).

%% Only a completed upload of the same tool, table and mode is taken, and only once.
handle_received_file(Handle, Self, TabName, Mode, IgnoreErrors) ->
    case is_list(Handle) andalso refnode_upload:claim(Handle, {table, TabName, Mode}, Self) of
        {ok, Path} ->
            Result = try
                         case ensure_tables() of
                             ok when Mode =:= initialize -> initialize(Path);
                             ok -> update(Path, TabName, IgnoreErrors);
                             {error, Reason} -> {error, Reason}
                         end
                     after
                         file:delete(Path)
                     end,
            case Result of
                ok ->
                    rpc:multicall(running_nodes(), hook, start, [], 10000),
                    ok;
                {error, Why} ->
                    describe(Why, TabName)
            end;
        _ ->
            "Unknown upload handle"
    end.

%% ---- Loading ----

%% A data file: the header "mapbuild 1 TabName Type Count", then Count lines
%% Key<TAB>Value, keys in byte order, each once.
initialize(Path) ->
    Check = fun(1, Line, none) -> parse_header(Line);
               (N, Line, {Header, Previous, Count}) ->
                    case parse_entry(Line) of
                        {ok, Key, _} when Key > Previous -> {ok, {Header, Key, Count + 1}};
                        {ok, _, _} -> {error, {bad_data, N, "keys not in order or not unique"}};
                        {error, What} -> {error, {bad_data, N, What}}
                    end
            end,
    case fold_lines(Path, Check, none) of
        {ok, {{TabName, Type, Count}, _, Count}} -> install(Path, TabName, Type, Count);
        {ok, {_, _, _}} -> {error, {bad_data, 1, "entry count differs from the header"}};
        {ok, none} -> {error, {bad_data, 1, "empty file"}};
        {error, _} = Error -> Error
    end.

parse_header(<<"mapbuild 1 ", Rest/binary>>) ->
    case binary:split(Rest, <<" ">>, [global]) of
        [Name, Type, Count] ->
            case {valid_name(Name), lists:member(Type, ?TYPES), entry_count(Count)} of
                {true, true, N} when is_integer(N), N >= 0 ->
                    {ok, {{binary_to_atom(Name, latin1), binary_to_atom(Type, latin1), N}, <<>>, 0}};
                {false, _, _} -> {error, {bad_data, 1, "bad table name"}};
                {_, false, _} -> {error, {bad_data, 1, "unknown table type"}};
                _ -> {error, {bad_data, 1, "bad entry count"}}
            end;
        _ ->
            {error, {bad_data, 1, "bad header"}}
    end;
parse_header(_) ->
    {error, {bad_data, 1, "not a data file made by mapbuild"}}.

entry_count(Text) ->
    try binary_to_integer(Text) catch error:badarg -> bad end.

%% '_' and '$...' would be wildcards in the match patterns used on the tables.
valid_name(Name) ->
    Name =/= <<>> andalso Name =/= <<"_">> andalso binary:first(Name) =/= $$ andalso
        byte_size(Name) =< 255 andalso binary:match(Name, [<<" ">>, <<"\t">>]) =:= nomatch.

%% Replaces the table's entries by the file's, in one transaction.
install(Path, TabName, Type, Count) ->
    Load = fun() ->
                   Generation = generation(mnesia:read(map_table, TabName, write)),
                   [mnesia:delete({map_entry, K}) || K <- entry_keys(TabName)],
                   Write = fun(1, _, Acc) -> {ok, Acc};
                              (_, Line, Acc) ->
                                   {ok, Key, Value} = parse_entry(Line),
                                   mnesia:write(#map_entry{key = {TabName, Key}, value = Value}),
                                   {ok, Acc}
                           end,
                   {ok, _} = fold_lines(Path, Write, ok),
                   Stamp = stamp("initialised"),
                   mnesia:write(#map_table{name = TabName, type = Type, entries = Count,
                                           generation = Generation + 1, loaded = Stamp,
                                           changed = Stamp})
           end,
    transaction(Load).

%% A text file: lines Key<TAB>Value; empty lines and lines starting with # are
%% skipped. With IgnoreErrors 0 a bad line refuses the whole update.
update(Path, TabName, IgnoreErrors) ->
    Check = fun(N, Line, {Good, Bad}) ->
                    case text_line(Line) of
                        skip -> {ok, {Good, Bad}};
                        {ok, _, _} -> {ok, {Good + 1, Bad}};
                        {error, What} when IgnoreErrors =:= 1 -> {ok, {Good, [{N, What} | Bad]}};
                        {error, What} -> {error, {syntax, N, What}}
                    end
            end,
    case {mnesia:dirty_read(map_table, TabName), fold_lines(Path, Check, {0, []})} of
        {[], _} -> {error, no_such_table};
        {_, {ok, {Good, Bad}}} -> apply_update(Path, TabName, Good, length(Bad));
        {_, {error, _} = Error} -> Error
    end.

apply_update(Path, TabName, Good, Skipped) ->
    Apply = fun() ->
                    [Table] = case mnesia:read(map_table, TabName, write) of
                                  [] -> mnesia:abort(no_such_table);
                                  T -> T
                              end,
                    Write = fun(_, Line, Added) ->
                                    case text_line(Line) of
                                        {ok, Key, Value} ->
                                            New = mnesia:read(map_entry, {TabName, Key}, write) =:= [],
                                            mnesia:write(#map_entry{key = {TabName, Key}, value = Value}),
                                            {ok, Added + if New -> 1; true -> 0 end};
                                        _ ->
                                            {ok, Added}
                                    end
                            end,
                    {ok, Added} = fold_lines(Path, Write, 0),
                    What = format("updated: ~w lines applied, ~w skipped", [Good, Skipped]),
                    mnesia:write(Table#map_table{entries = Table#map_table.entries + Added,
                                                 generation = Table#map_table.generation + 1,
                                                 changed = stamp(What)})
            end,
    transaction(Apply).

text_line(<<>>) -> skip;
text_line(<<"#", _/binary>>) -> skip;
text_line(Line) -> parse_entry(Line).

parse_entry(Line) when byte_size(Line) > ?MAX_LINE ->
    {error, format("line longer than ~w bytes", [?MAX_LINE])};
parse_entry(Line) ->
    case {binary:match(Line, <<0>>), binary:split(Line, <<"\t">>)} of
        {nomatch, [<<>>, _]} -> {error, "empty key"};
        {nomatch, [Key, Value]} -> {ok, Key, Value};
        {nomatch, [_]} -> {error, "no TAB after the key"};
        _ -> {error, "zero byte"}
    end.

%% Fun(LineNumber, Line, Acc) -> {ok, Acc} | {error, Reason}, over the file's
%% lines without their line ends.
fold_lines(Path, Fun, Acc) ->
    case file:open(Path, [read, raw, binary, {read_ahead, 65536}]) of
        {ok, Fd} ->
            try fold_lines(Fd, 1, Fun, Acc) after file:close(Fd) end;
        {error, Reason} ->
            {error, {file, Reason}}
    end.

fold_lines(Fd, N, Fun, Acc) ->
    case file:read_line(Fd) of
        {ok, Line} ->
            Size = byte_size(Line),
            Text = case Line of
                       <<Head:(Size - 1)/binary, "\n">> -> Head;
                       _ -> Line
                   end,
            case Fun(N, Text, Acc) of
                {ok, Acc1} -> fold_lines(Fd, N + 1, Fun, Acc1);
                {error, _} = Error -> Error
            end;
        eof ->
            {ok, Acc};
        {error, Reason} ->
            {error, {file, Reason}}
    end.

%% ---- Lookup and cache ----

%% Called by refnode_sup, which owns the cache.
new_cache() ->
    hook_cache = ets:new(hook_cache, [named_table, public, set]),
    ok.

%% Called by hook as it starts: a restart of hook starts the cache afresh.
empty_cache() ->
    true = ets:delete_all_objects(hook_cache),
    ok.

lookup(TabName, Key) when is_atom(TabName), is_list(Key) ->
    case {table(TabName), key(Key)} of
        {{ok, Table}, KeyBin} when is_binary(KeyBin) ->
            %% While the node's services are not running there is no cache:
            %% the table answers directly.
            try cached_lookup(Table, KeyBin)
            catch error:badarg -> find(Table#map_table.type, TabName, KeyBin)
            end;
        {{ok, _}, _} -> {error, bad_key};
        {{error, Reason}, _} -> {error, Reason}
    end;
lookup(_, _) ->
    {error, bad_arguments}.

%% A key is the bytes of a text; anything else (e.g. characters over 255) is bad.
key(Key) ->
    try list_to_binary(Key) catch error:badarg -> bad end.

cached_lookup(#map_table{name = TabName, type = Type, generation = Generation}, Key) ->
    case ets:lookup(hook_cache, {TabName, Key}) of
        [{_, Generation, Result}] ->
            count(TabName, 2),
            Result;
        _ ->
            count(TabName, 3),
            Result = find(Type, TabName, Key),
            case ets:info(hook_cache, size) > ?CACHE_LIMIT of
                true -> ets:delete_all_objects(hook_cache);
                false -> ok
            end,
            ets:insert(hook_cache, {{TabName, Key}, Generation, Result}),
            Result
    end.

%% The hit (2) and miss (3) counters of a table, kept beside its cached keys.
count(TabName, Field) ->
    ets:update_counter(hook_cache, {counters, TabName}, {Field, 1}, {{counters, TabName}, 0, 0}).

find(exact, TabName, Key) ->
    entry_text(mnesia:dirty_read(map_entry, {TabName, Key}));
find(prefix, TabName, Key) ->
    find_prefix(TabName, Key, byte_size(Key)).

%% The longest key that begins Key.
find_prefix(_, _, 0) ->
    not_found;
find_prefix(TabName, Key, Length) ->
    case mnesia:dirty_read(map_entry, {TabName, binary:part(Key, 0, Length)}) of
        [] -> find_prefix(TabName, Key, Length - 1);
        Found -> entry_text(Found)
    end.

entry_text([#map_entry{key = {_, Key}, value = Value}]) ->
    binary_to_list(<<Key/binary, "\t", Value/binary>>);
entry_text([]) ->
    not_found.

clear_cache(TabName) when is_atom(TabName) ->
    case table(TabName) of
        {ok, _} ->
            try ets:select_delete(hook_cache, [{{{'$1', '$2'}, '_', '_'},
                                                [{'=:=', '$1', {const, TabName}}, {is_binary, '$2'}],
                                                [true]}])
            catch error:badarg -> 0  % no cache: the services are not running
            end,
            ok;
        {error, _} = Error ->
            Error
    end;
clear_cache(_) ->
    {error, bad_arguments}.

%% A new generation makes every node's cached entries stale; the count is redone.
reopen(TabName) when is_atom(TabName) ->
    case table(TabName) of
        {ok, _} ->
            case transaction(fun() ->
                                     [T] = mnesia:read(map_table, TabName, write),
                                     Count = length(entry_keys(TabName)),
                                     mnesia:write(T#map_table{entries = Count,
                                                              generation = T#map_table.generation + 1,
                                                              changed = stamp("reopened")})
                             end) of
                ok -> ok;
                Error -> Error
            end;
        {error, _} = Error ->
            Error
    end;
reopen(_) ->
    {error, bad_arguments}.

%% ---- Reply series of the hook process ----

%% The entries as lines Key<TAB>Value, several lines to a binary, then eof.
dump(Pid, TabName) ->
    case table(TabName) of
        {ok, _} ->
            Pattern = [{#map_entry{key = {TabName, '$1'}, value = '$2'}, [], [{{'$1', '$2'}}]}],
            try
                mnesia:activity(async_dirty,
                                fun() -> send_chunks(mnesia:select(map_entry, Pattern, 500, read),
                                                     Pid, [], 0)
                                end),
                reply(Pid, eof)
            catch
                throw:gone -> ok
            end;
        {error, Reason} ->
            reply(Pid, {error, describe(Reason, TabName)})
    end.

send_chunks('$end_of_table', Pid, Chunk, Size) ->
    flush_chunk(Pid, Chunk, Size);
send_chunks({Entries, Cont}, Pid, Chunk0, Size0) ->
    {Chunk, Size} = lists:foldl(
                      fun({Key, Value}, {C, S}) ->
                              Line = [Key, $\t, Value],
                              L = iolist_size(Line),
                              case S of
                                  0 -> {[Line], L};
                                  _ when S + 1 + L > ?CHUNK ->
                                      flush_chunk(Pid, C, S),
                                      {[Line], L};
                                  _ -> {[Line, $\n | C], S + 1 + L}
                              end
                      end, {Chunk0, Size0}, Entries),
    send_chunks(mnesia:select(Cont), Pid, Chunk, Size).

flush_chunk(_, _, 0) -> ok;
flush_chunk(Pid, Chunk, _) -> reply(Pid, iolist_to_binary(lists:reverse(Chunk))).

debug_status(Pid, TabName, Verbose) ->
    case table(TabName) of
        {ok, T} ->
            [reply(Pid, Line) || Line <- status_lines(T, Verbose)],
            reply(Pid, done);
        {error, Reason} ->
            reply(Pid, describe(Reason, TabName)),
            reply(Pid, {error, Reason})
    end.

status_lines(#map_table{name = Name, type = Type, entries = Entries, generation = Generation,
                        loaded = Loaded, changed = Changed}, Verbose) ->
    {Cached, Hits, Misses} = cache_figures(Name),
    [format("Table ~s: type ~s, ~w entries, generation ~w", [Name, Type, Entries, Generation]),
     format("Loaded: ~s", [stamp_text(Loaded)]),
     format("Last change: ~s", [stamp_text(Changed)]),
     format("Cache on ~s: keys ~w, hits ~w, misses ~w", [node(), Cached, Hits, Misses])]
        ++ case Verbose of
               true ->
                   [format("Disc copies: ~s", [node_list(mnesia:table_info(map_entry, disc_copies))]),
                    format("RAM copies: ~s", [node_list(mnesia:table_info(map_entry, ram_copies))]),
                    format("Running database nodes: ~s", [node_list(running_nodes())])];
               false ->
                   []
           end.

cache_figures(TabName) ->
    Cached = ets:select_count(hook_cache, [{{{'$1', '$2'}, '_', '_'},
                                            [{'=:=', '$1', {const, TabName}}, {is_binary, '$2'}],
                                            [true]}]),
    case ets:lookup(hook_cache, {counters, TabName}) of
        [{_, Hits, Misses}] -> {Cached, Hits, Misses};
        [] -> {Cached, 0, 0}
    end.

help(Pid) ->
    [reply(Pid, Line) || Line <- help_lines()],
    reply(Pid, done).

help_lines() ->
    ["Table types:",
     "  exact   a key finds the entry with exactly that key",
     "  prefix  a key finds the entry with the longest key that begins it",
     "",
     "Text file (mapadm -u, and the input of mapbuild): one entry a line,",
     "  Key<TAB>Value: the key is the text up to the first TAB, the value the rest.",
     "  Empty lines and lines starting with # are skipped. A key is not empty;",
     format("  no line holds a zero byte or is longer than ~w bytes.", [?MAX_LINE]),
     "  An update adds entries or replaces their values.",
     "",
     "Data file (mapadm -i): made from a text file by",
     "  mapbuild [-t exact|prefix] [-o DataFile] TabName TextFile",
     "  first line: mapbuild 1 TabName Type Count",
     "  then Count lines Key<TAB>Value, in byte order of the keys, each key once.",
     "  Initialising replaces the table named in the file, or creates it."].

%% A send that never sets up a connection: a tool that has gone ends the series.
reply(Pid, Message) ->
    case erlang:send(Pid, Message, [noconnect]) of
        ok -> ok;
        noconnect -> throw(gone)
    end.

%% ---- Database ----

%% The two tables exist and are loaded: ok, or {error, Reason}.
ensure_tables() ->
    case mnesia:system_info(is_running) of
        yes ->
            Created = [create_table(map_table, set, record_info(fields, map_table)),
                       create_table(map_entry, ordered_set, record_info(fields, map_entry))],
            case [E || {error, _} = E <- Created] of
                [] ->
                    case mnesia:wait_for_tables([map_table, map_entry], 30000) of
                        ok -> ok;
                        _ -> {error, tables_not_loaded}
                    end;
                [Error | _] ->
                    Error
            end;
        _ ->
            {error, database_not_running}
    end.

create_table(Name, Type, Fields) ->
    case refnode:create_table(Name, [{type, Type}, {attributes, Fields}]) of
        ok -> ok;
        {error, Reason} -> {error, {create_failed, Reason}}
    end.

table(TabName) ->
    case ensure_tables() of
        ok ->
            case mnesia:dirty_read(map_table, TabName) of
                [T] -> {ok, T};
                [] -> {error, no_such_table}
            end;
        Error ->
            Error
    end.

entry_keys(TabName) ->
    mnesia:select(map_entry, [{#map_entry{key = {TabName, '$1'}, value = '_'}, [],
                               [{{TabName, '$1'}}]}], write).

generation([#map_table{generation = G}]) -> G;
generation([]) -> 0.

transaction(Fun) ->
    case mnesia:transaction(Fun) of
        {atomic, _} -> ok;
        {aborted, Reason} -> {error, Reason}
    end.

running_nodes() ->
    case mnesia:system_info(is_running) of
        yes -> mnesia:system_info(running_db_nodes);
        _ -> [node()]
    end.

%% ---- Texts ----

describe(database_not_running, _) -> "Database not running";
describe(tables_not_loaded, _) -> "Lookup tables not loaded";
describe(no_such_table, TabName) -> format("No such table: ~s", [TabName]);
describe({syntax, Line, What}, _) -> format("Syntax error in line ~w: ~s", [Line, What]);
describe({bad_data, Line, What}, _) -> format("Bad data file, line ~w: ~s", [Line, What]);
describe({file, Reason}, _) -> format("Cannot read the uploaded file: ~p", [Reason]);
describe(Reason, _) -> format("Failed: ~p", [Reason]).

stamp(What) -> {calendar:local_time(), node(), What}.

stamp_text({{{Y, Mo, D}, {H, Mi, S}}, Node, What}) ->
    format("~4..0w-~2..0w-~2..0w ~2..0w:~2..0w:~2..0w ~s through ~s", [Y, Mo, D, H, Mi, S, What, Node]);
stamp_text(_) ->
    "never".

node_list([]) -> "none";
node_list(Nodes) -> lists:join(" ", [atom_to_list(N) || N <- lists:sort(Nodes)]).
