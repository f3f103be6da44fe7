%% SPDX-License-Identifier: Apache-2.0
%% The reference node's lookup-table front: remote functions for mapadm and the
%% server registered as hook, which answers listing, status and help requests
%% with a series of messages to the requester.
%%
%% hook runs under refnode_sup, which the first call of any hook: or mapadm:
%% function starts on a node, and which every running database node starts
%% when a table is initialised or updated. It keeps this node's lookup cache
%% (refnode_sup owns the table), which a restart of hook empties.
-module(hook).
-behaviour(gen_server).
-export([x_lookup/2, clear_cache/1, reopen/1, start/0]).
-export([start_link/0, start_worker/2, serve/2]).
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
    ok = refnode_map:empty_cache(),
    refnode_journal:note("hook started (~w)", [self()]),
    {ok, none}.

handle_call(_, _From, State) ->
    {reply, {error, "Unknown request"}, State}.

handle_cast(_, State) ->
    {noreply, State}.

%% Each request is served by a worker of its own under refnode_requests, so a
%% long listing holds up nothing. A worker that fails ends with its reason,
%% which the supervisor writes to the journal; the requester's series ends
%% there.
handle_info([Pid | Request], State) when is_pid(Pid) ->
    Started = try supervisor:start_child(refnode_requests, [Pid, Request])
              catch exit:Reason -> {error, Reason}  % refnode_requests is being restarted
              end,
    case Started of
        {ok, _} ->
            ok;
        {error, Why} ->
            refnode_journal:note("request of ~w of ~s: ~s, not served: ~s",
                                 [Pid, node(Pid), refnode_journal:term(Request), refnode_journal:term(Why)])
    end,
    {noreply, State};
handle_info(_, State) ->
    {noreply, State}.

%% ---- a request's worker ----

start_worker(Pid, Request) ->
    {ok, proc_lib:spawn_link(?MODULE, serve, [Pid, Request])}.

%% The request's line in the journal names its worker, as the line of its
%% failure does. A requester that has gone ends its series
%% (refnode_map:reply/2 throws): the worker ends normally.
serve(Pid, Request) ->
    refnode_journal:note("request of ~w of ~s: ~s, served by ~w",
                         [Pid, node(Pid), refnode_journal:term(Request), self()]),
    try
        case Request of
            [dump, TabName] when is_atom(TabName) ->
                refnode_map:dump(Pid, TabName);
            [debug_status, TabName, Verbose] when is_atom(TabName), is_integer(Verbose) ->
                refnode_map:debug_status(Pid, TabName, Verbose =/= 0);
            [mapbuild_help] ->
                refnode_map:help(Pid);
            _ ->
                refnode_map:reply(Pid, {error, "Unknown request"})
        end
    catch
        throw:gone -> ok
    end.
