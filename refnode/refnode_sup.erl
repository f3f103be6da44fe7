%% SPDX-License-Identifier: Apache-2.0
%% The supervisors of the reference node's services.
%%
%% refnode_sup, one for one: the registered servers, each restarted on its own
%% when it ends (the journal says so), and three supervisors of short-lived
%% workers, which are never restarted: refnode_receivers (uploads being
%% received, refnode_upload), refnode_requests (requests to hook being served,
%% hook) and refnode_senders (logs being streamed to a tool, refnode_log_sender).
%% A worker that fails is in the journal too.
%%
%% Every ETS table of the services is made here, before the services start,
%% and refnode_sup owns it: a table lives as long as the services, and a server
%% restarted after a crash finds its table and decides what to keep of it
%% (refnode_upload keeps the uploads, hook empties its cache).
-module(refnode_sup).
-behaviour(supervisor).
-export([start_link/0, start_workers/2]).
-export([init/1]).

%% Restarts allowed in a period (seconds) before the services give up; the next
%% call of a tool starts them again (refnode:ensure_started/0).
-define(INTENSITY, 20).
-define(PERIOD, 10).

start_link() ->
    supervisor:start_link({local, refnode_sup}, ?MODULE, top).

%% A supervisor of workers of Module, started by Module:start_link/N.
start_workers(Name, Module) ->
    supervisor:start_link({local, Name}, ?MODULE, {workers, Module}).

init(top) ->
    ok = refnode_upload:new_table(),
    ok = refnode_map:new_cache(),
    Server = fun(Id, Module) ->
                     #{id => Id, start => {Module, start_link, []}, restart => permanent,
                       shutdown => 5000, type => worker, modules => [Module]}
             end,
    Workers = fun(Id, Module) ->
                      #{id => Id, start => {?MODULE, start_workers, [Id, Module]}, restart => permanent,
                        shutdown => infinity, type => supervisor, modules => [?MODULE]}
              end,
    {ok, {#{strategy => one_for_one, intensity => ?INTENSITY, period => ?PERIOD},
          [Server(refnode_log_owner, refnode_log),
           Server(refnode_upload, refnode_upload),
           Workers(refnode_receivers, refnode_upload),
           Workers(refnode_requests, hook),
           Server(hook, hook),
           Workers(refnode_senders, refnode_log_sender)]}};
init({workers, Module}) ->
    {ok, {#{strategy => simple_one_for_one, intensity => ?INTENSITY, period => ?PERIOD},
          [#{id => Module, start => {Module, start_worker, []}, restart => temporary,
             shutdown => 2000, type => worker, modules => [Module]}]}}.
