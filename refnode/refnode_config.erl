%% SPDX-License-Identifier: Apache-2.0
%% Configuration upload and loading through the cluster's master node. Files
%% arrive in acknowledged chunks into temporary files on the master; loading
%% keeps their contents in the configuration database, seen by every node.
-module(refnode_config).
-export([get_load_node/0, load_distribute_init/3, load/1, loaded/0]).

-import(refnode, [format/2]).

-record(loaded_config, {kind, file, content}).

-define(KINDS, [reg_config, dividazer_config]).

%% The master: the first of the running database nodes, the same on every node.
get_load_node() ->
    case mnesia:system_info(is_running) of
        yes -> hd(lists:sort(mnesia:system_info(running_db_nodes)));
        _ -> undefined
    end.

%% Starts a receiver linked to Self that writes the chunks to Tmp; replies
%% {"ok", Receiver}, or an error text without linking when Tmp cannot be written.
load_distribute_init(Self, File, Tmp) when is_pid(Self), is_list(File), is_list(Tmp) ->
    case refnode_upload:receive_file(Self, Tmp, config, []) of
        {ok, Receiver} -> {"ok", Receiver};
        {error, Reason} -> format("~s: cannot write ~s: ~p", [File, Tmp, Reason])
    end;
load_distribute_init(Self, File, Tmp) ->
    format("Bad arguments: ~p", [{Self, File, Tmp}]).

%% Checks that every file of Configs arrived and is not empty, then stores them
%% all in one transaction. ok, or a text saying what is wrong. Only files that
%% came by a complete upload are read, and only they are removed: a path that
%% names any other file leaves it alone.
load(Configs) when is_list(Configs), Configs =/= [] ->
    Claimed = [Tmp || {_, _, Tmp} <- Configs, is_list(Tmp), refnode_upload:claim(Tmp, config, '_') =:= {ok, Tmp}],
    Result = case read_configs(Configs, Claimed, []) of
                 {ok, Records} -> store(Records);
                 {error, Text} -> Text
             end,
    [file:delete(Tmp) || Tmp <- Claimed],
    Result;
load(Configs) ->
    format("Bad configuration list: ~p", [Configs]).

%% What is loaded, readable: [{Kind, File, Text}], from any node of the database.
loaded() ->
    try mnesia:dirty_match_object(#loaded_config{_ = '_'}) of
        Records ->
            lists:sort([{K, F, binary_to_list(C)} || #loaded_config{kind = K, file = F, content = C} <- Records])
    catch
        exit:{aborted, _} -> []  % nothing loaded yet, or no database
    end.

%% ---- internals ----

read_configs([], _Claimed, Records) ->
    {ok, lists:reverse(Records)};
read_configs([{Kind, File, Tmp} | Rest], Claimed, Records) when is_list(File), is_list(Tmp) ->
    case {lists:member(Kind, ?KINDS), lists:member(Tmp, Claimed) andalso file:read_file(Tmp)} of
        {false, _} ->
            {error, format("Unknown configuration kind: ~p", [Kind])};
        {true, false} ->
            {error, File ++ " was not received"};
        {true, {ok, <<>>}} ->
            {error, File ++ " is empty"};
        {true, {ok, Content}} ->
            read_configs(Rest, Claimed, [#loaded_config{kind = Kind, file = File, content = Content} | Records]);
        {true, {error, Reason}} ->
            {error, format("~s was not received: ~p", [File, Reason])}
    end;
read_configs([Other | _], _, _) ->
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

%% The table is made on the first load (refnode:create_table/2).
ensure_table() ->
    case mnesia:system_info(is_running) of
        yes ->
            case refnode:create_table(loaded_config, [{attributes, record_info(fields, loaded_config)}]) of
                ok -> wait_for_table();
                {error, Reason} -> {error, format("Cannot create configuration table: ~p", [Reason])}
            end;
        _ ->
            {error, "Configuration database not running"}
    end.

wait_for_table() ->
    case mnesia:wait_for_tables([loaded_config], 30000) of
        ok -> ok;
        Other -> {error, format("Configuration table not available: ~p", [Other])}
    end.
