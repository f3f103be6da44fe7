%% SPDX-License-Identifier: Apache-2.0
%% The reference node's operation and maintenance interface: the remote functions
%% that the administration tools call. Cluster membership is kept by Mnesia; the
%% configuration and log services live in their own modules.
-module(oam).
-export([initialize_system/1, force_initialize_system/1, attach/2, stop_node/0]).
-export([get_load_node/0, load_distribute_init/3, load/1]).
-export([list_logs/0, mk_log_search/4, get_log/5]).

-import(refnode, [format/2, serve/4]).

initialize_system(Nodes) ->
    serve(?MODULE, initialize_system, [Nodes], fun() -> do_initialize_system(Nodes) end).
force_initialize_system(Nodes) ->
    serve(?MODULE, force_initialize_system, [Nodes], fun() -> do_force_initialize_system(Nodes) end).
attach(Node, Secondary) ->
    serve(?MODULE, attach, [Node, Secondary], fun() -> do_attach(Node, Secondary) end).
stop_node() ->
    serve(?MODULE, stop_node, [], fun do_stop_node/0).

get_load_node() ->
    serve(?MODULE, get_load_node, [], fun refnode_config:get_load_node/0).
load_distribute_init(Self, File, Tmp) ->
    serve(?MODULE, load_distribute_init, [Self, File, Tmp],
          fun() -> refnode_config:load_distribute_init(Self, File, Tmp) end).
load(Configs) ->
    serve(?MODULE, load, [Configs], fun() -> refnode_config:load(Configs) end).

list_logs() ->
    serve(?MODULE, list_logs, [], fun refnode_log:list_logs/0).
mk_log_search(Begin, End, RegExp, Filters) ->
    serve(?MODULE, mk_log_search, [Begin, End, RegExp, Filters],
          fun() -> refnode_log:mk_log_search(Begin, End, RegExp, Filters) end).
get_log(Self, LogType, Follow, View, Spec) ->
    serve(?MODULE, get_log, [Self, LogType, Follow, View, Spec],
          fun() -> refnode_log:get_log(Self, LogType, Follow, View, Spec) end).

%% ---- the calls ----

%% Creates the configuration database on Nodes and starts it there.
do_initialize_system(Nodes) ->
    stop_mnesia(Nodes),
    case mnesia:create_schema(Nodes) of
        ok ->
            start_database(Nodes);
        {error, Reason} ->
            start_mnesia(Nodes),
            format("Database already initialized: ~p", [Reason])
    end.

%% Erases any database on Nodes and creates a new, empty one.
do_force_initialize_system(Nodes) ->
    stop_mnesia(Nodes),
    _ = mnesia:delete_schema(Nodes),
    case mnesia:create_schema(Nodes) of
        ok -> start_database(Nodes);
        {error, Reason} -> format("Cannot create database: ~p", [Reason])
    end.

%% Brings Node into the running database: with Secondary false it keeps disc
%% copies of every table, with true it only joins and reads them remotely.
do_attach(Node, Secondary) when is_atom(Node), is_boolean(Secondary) ->
    case rpc:call(Node, mnesia, start, []) of
        ok ->
            case mnesia:change_config(extra_db_nodes, [Node]) of
                {ok, [Node]} -> copy_tables(Node, Secondary);
                {ok, []} -> format("~w is already attached", [Node]);
                {error, Reason} -> format_error(Node, Reason)
            end;
        Error ->
            format_error(Node, Error)
    end;
do_attach(Node, Secondary) ->
    format("Bad arguments: ~p", [{Node, Secondary}]).

%% Replies first, then stops this node.
do_stop_node() ->
    proc_lib:spawn(fun() -> timer:sleep(100), init:stop() end),
    ok.

%% ---- internals ----

stop_mnesia(Nodes) -> rpc:multicall(Nodes, mnesia, stop, []).
start_mnesia(Nodes) -> rpc:multicall(Nodes, mnesia, start, []).

%% The services create their own tables on first use.
start_database(Nodes) ->
    {Results, Bad} = start_mnesia(Nodes),
    case [R || R <- Results, R =/= ok] ++ Bad of
        [] -> ok;
        Failed -> format("Cannot start database: ~p", [Failed])
    end.

copy_tables(Node, true) ->
    _ = Node,
    ok;
copy_tables(Node, false) ->
    case mnesia:change_table_copy_type(schema, Node, disc_copies) of
        {atomic, ok} ->
            Tables = mnesia:system_info(tables) -- [schema],
            Failed = [{T, R} || T <- Tables,
                                R <- [mnesia:add_table_copy(T, Node, disc_copies)],
                                R =/= {atomic, ok}],
            case Failed of
                [] -> ok;
                _ -> format_error(Node, Failed)
            end;
        Error ->
            format_error(Node, Error)
    end.

format_error(Node, Reason) ->
    format("Cannot attach ~w: ~p", [Node, Reason]).
