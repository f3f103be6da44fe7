%% Configuration upload and loading through the cluster's master node. Files
%% arrive in acknowledged chunks into temporary files on the master; loading
%% keeps their contents in the configuration database, seen by every node.
-module(refnode_config).
-export([get_load_node/0, load_distribute_init/3, load/1, loaded/0]).

-record(loaded_config, {kind, file, content}).

-define(KINDS, [reg_config, dividazer_config]).
%% A receiver that hears nothing for this long gives up and removes its file.
-define(IDLE_MS, 600000).

%% The master: the first of the running database nodes, the same on every node.
get_load_node() ->
    case mnesia:system_info(is_running) of
        yes -> hd(lists:sort(mnesia:system_info(running_db_nodes)));
        _ -> undefined
    end.

%% Starts a receiver linked to Self that writes the chunks to Tmp; replies
%% {"ok", Receiver}, or an error text without linking when Tmp cannot be written.
load_distribute_init(Self, File, Tmp) when is_pid(Self), is_list(File), is_list(Tmp) ->
    Caller = self(),
    Receiver = spawn(fun() -> receiver(Caller, Self, Tmp) end),
    receive
        {Receiver, linked} -> {"ok", Receiver};
        {Receiver, {error, Reason}} -> format("~s: cannot write ~s: ~p", [File, Tmp, Reason])
    end;
load_distribute_init(Self, File, Tmp) ->
    format("Bad arguments: ~p", [{Self, File, Tmp}]).

%% Checks that every file of Configs arrived and is not empty, then stores them
%% all in one transaction. ok, or a text saying what is wrong.
load(Configs) when is_list(Configs), Configs =/= [] ->
    Result = case read_configs(Configs, []) of
                 {ok, Records} -> store(Records);
                 {error, Text} -> Text
             end,
    [file:delete(Tmp) || {_, _, Tmp} <- Configs, is_list(Tmp)],
    Result;
load(Configs) ->
    format("Bad configuration list: ~p", [Configs]).

%% What is loaded, readable: [{Kind, File, Text}], from any node of the database.
loaded() ->
    case catch mnesia:dirty_match_object(#loaded_config{_ = '_'}) of
        Records when is_list(Records) ->
            lists:sort([{K, F, binary_to_list(C)} || #loaded_config{kind = K, file = F, content = C} <- Records]);
        _ ->
            []
    end.

%% ---- internals ----

receiver(Caller, Self, Tmp) ->
    case file:open(Tmp, [write, raw, binary]) of
        {ok, Fd} ->
            process_flag(trap_exit, true),
            link(Self),
            Caller ! {self(), linked},  % the link is out before the reply
            receive_chunks(Self, Fd, Tmp);
        {error, Reason} ->
            Caller ! {self(), {error, Reason}}
    end.

receive_chunks(Self, Fd, Tmp) ->
    receive
        Chunk when is_binary(Chunk) ->
            case file:write(Fd, Chunk) of
                ok ->
                    Self ! ok,
                    receive_chunks(Self, Fd, Tmp);
                {error, Reason} ->
                    give_up(Fd, Tmp, {write, Reason})
            end;
        eof ->
            case file:close(Fd) of
                ok -> exit(normal);
                {error, Reason} -> give_up(Fd, Tmp, {close, Reason})
            end;
        {'EXIT', Self, Reason} ->
            give_up(Fd, Tmp, Reason);
        _ ->
            receive_chunks(Self, Fd, Tmp)
    after ?IDLE_MS ->
            give_up(Fd, Tmp, timeout)
    end.

%% A part of a file is of no use to anyone.
give_up(Fd, Tmp, Reason) ->
    _ = file:close(Fd),
    _ = file:delete(Tmp),
    exit(Reason).

read_configs([], Records) ->
    {ok, lists:reverse(Records)};
read_configs([{Kind, File, Tmp} | Rest], Records) when is_list(File), is_list(Tmp) ->
    case {lists:member(Kind, ?KINDS), file:read_file(Tmp)} of
        {false, _} ->
            {error, format("Unknown configuration kind: ~p", [Kind])};
        {true, {ok, <<>>}} ->
            {error, File ++ " is empty"};
        {true, {ok, Content}} ->
            read_configs(Rest, [#loaded_config{kind = Kind, file = File, content = Content} | Records]);
        {true, {error, Reason}} ->
            {error, format("~s was not received: ~p", [File, Reason])}
    end;
read_configs([Other | _], _) ->
    {error, format("Bad configuration: ~p", [Other])}.

store(Records) ->
    case ensure_table() of
        ok ->
            case mnesia:transaction(fun() -> lists:foreach(fun mnesia:write/1, Records) end) of
                {atomic, ok} -> ok;
                {aborted, Reason} -> format("Cannot store configuration: ~p", [Reason])
            end;
        {error, Text} ->
            Text
    end.

%% The table is made on the first load, with disc copies where the schema is on disc.
ensure_table() ->
    case mnesia:system_info(is_running) of
        yes ->
            Running = mnesia:system_info(running_db_nodes),
            Disc = [N || N <- mnesia:table_info(schema, disc_copies), lists:member(N, Running)],
            Copies = case Disc of
                         [] -> {ram_copies, [node()]};
                         _ -> {disc_copies, Disc}
                     end,
            Opts = [Copies, {attributes, record_info(fields, loaded_config)}],
            case mnesia:create_table(loaded_config, Opts) of
                {atomic, ok} -> wait_for_table();
                {aborted, {already_exists, _}} -> wait_for_table();
                {aborted, Reason} -> {error, format("Cannot create configuration table: ~p", [Reason])}
            end;
        _ ->
            {error, "Configuration database not running"}
    end.

wait_for_table() ->
    case mnesia:wait_for_tables([loaded_config], 30000) of
        ok -> ok;
        Other -> {error, format("Configuration table not available: ~p", [Other])}
    end.

format(Format, Args) ->
    lists:flatten(io_lib:format(Format, Args)).
