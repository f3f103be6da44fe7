%% SPDX-License-Identifier: Apache-2.0
%% The reference node's lookup-table front: remote functions for mapadm and the
%% server registered as hook, which answers listing, status and help requests
%% with a series of messages to the requester.
%%
%% hook runs under refnode_sup, which the first call of any hook: or mapadm:
%% function starts on a node, and which every running database node starts
%% when a table is initialised or updated. It owns this node's lookup cache,
%% which a restart of hook empties.
-module(hook).
-behaviour(gen_server).
-export([x_lookup/2, clear_cache/1, reopen/1, start/0]).
-export([start_link/0]).
-export([init/1, handle_call/3, handle_cast/2, handle_info/2]).

%% The entry that Key selects in TabName as the text "Key<TAB>Value", or
%% not_found, or {error, Reason}.
x_lookup(TabName, Key) ->
    refnode:serve(?MODULE, x_lookup, [TabName, Key], fun() -> refnode_map:lookup(TabName, Key) end).

%% Empties this node's cache of TabName: ok, or {error, Reason}.
clear_cache(TabName) ->
    refnode:serve(?MODULE, clear_cache, [TabName], fun() -> refnode_map:clear_cache(TabName) end).

%% Makes every node drop its cached entries of TabName and recounts the table:
%% ok, or {error, Reason}.
reopen(TabName) ->
    refnode:serve(?MODULE, reopen, [TabName], fun() -> refnode_map:reopen(TabName) end).

%% Starts this node's services unless they run already: ok, or {error, Reason}.
start() ->
    refnode:ensure_started().

%% ---- the hook server ----

start_link() ->
    gen_server:start_link({local, hook}, ?MODULE, [], []).

init([]) ->
    ok = refnode_map:init_cache(),
    refnode_journal:note("hook started (~w)", [self()]),
    {ok, none}.

handle_call(_, _From, State) ->
    {reply, {error, "Unknown request"}, State}.

handle_cast(_, State) ->
    {noreply, State}.

%% Each request is served by a process of its own, so a long listing holds up
%% nothing; a requester that has gone ends its series (refnode_map:reply/2 throws).
handle_info([Pid | Request], State) when is_pid(Pid) ->
    refnode_journal:note("request of ~w of ~s: ~s", [Pid, node(Pid), refnode_journal:term(Request)]),
    case Request of
        [dump, TabName] when is_atom(TabName) ->
            serve(fun() -> refnode_map:dump(Pid, TabName) end);
        [debug_status, TabName, Verbose] when is_atom(TabName), is_integer(Verbose) ->
            serve(fun() -> refnode_map:debug_status(Pid, TabName, Verbose =/= 0) end);
        [mapbuild_help] ->
            serve(fun() -> refnode_map:help(Pid) end);
        _ ->
            serve(fun() -> refnode_map:reply(Pid, {error, "Unknown request"}) end)
    end,
    {noreply, State};
handle_info(_, State) ->
    {noreply, State}.

%% A failed request ends only its own process.
serve(Fun) ->
    proc_lib:spawn(fun() -> try Fun() catch _:_ -> ok end end).
