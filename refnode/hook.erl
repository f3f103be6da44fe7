%% The reference node's lookup-table front: remote functions for mapadm and the
%% process registered as hook, which answers listing, status and help requests
%% with a series of messages to the requester.
%%
%% Nodes are started without any application, so the hook process is started on
%% demand: by start/0, by the first call of any hook: or mapadm: function on a
%% node, and on every running database node when a table is initialised or
%% updated. It owns this node's lookup cache.
-module(hook).
-export([x_lookup/2, clear_cache/1, reopen/1, start/0]).
-export([init/0]).

%% The entry that Key selects in TabName as the text "Key<TAB>Value", or
%% not_found, or {error, Reason}.
x_lookup(TabName, Key) ->
    start(),
    refnode_map:lookup(TabName, Key).

%% Empties this node's cache of TabName: ok, or {error, Reason}.
clear_cache(TabName) ->
    start(),
    refnode_map:clear_cache(TabName).

%% Makes every node drop its cached entries of TabName and recounts the table:
%% ok, or {error, Reason}.
reopen(TabName) ->
    start(),
    refnode_map:reopen(TabName).

%% Registers the hook process unless it runs already; ok.
start() ->
    start(100).

start(Tries) ->
    case whereis(hook) of
        undefined when Tries > 0 ->
            case proc_lib:start(?MODULE, init, []) of
                started -> ok;
                _ -> timer:sleep(10), start(Tries - 1)  % another starter is at it, or the old tables are going
            end;
        _ ->
            ok
    end.

%% Creating the named tables decides which of several starters becomes hook;
%% the name is taken only once the tables exist.
init() ->
    try refnode_map:init_cache() of
        ok ->
            register(hook, self()),
            proc_lib:init_ack(started),
            loop()
    catch
        error:badarg ->
            proc_lib:init_ack(busy)
    end.

%% Each request is served by a process of its own, so a long listing holds up
%% nothing; a requester that has gone ends its series (refnode_map:reply/2 throws).
loop() ->
    receive
        [Pid, dump, TabName] when is_pid(Pid), is_atom(TabName) ->
            serve(fun() -> refnode_map:dump(Pid, TabName) end);
        [Pid, debug_status, TabName, Verbose] when is_pid(Pid), is_atom(TabName),
                                                   is_integer(Verbose) ->
            serve(fun() -> refnode_map:debug_status(Pid, TabName, Verbose =/= 0) end);
        [Pid, mapbuild_help] when is_pid(Pid) ->
            serve(fun() -> refnode_map:help(Pid) end);
        [Pid | _] when is_pid(Pid) ->
            serve(fun() -> refnode_map:reply(Pid, {error, "Unknown request"}) end);
        _ ->
            ok
    end,
    loop().

%% A failed request ends only its own process.
serve(Fun) ->
    spawn(fun() -> try Fun() catch _:_ -> ok end end).
