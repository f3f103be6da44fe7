%% SPDX-License-Identifier: Apache-2.0
%% A log streamed to a tool: the entries of one log of one or more nodes that a
%% search selects, merged in time order, sent to the tool's pid as binaries,
%% each only once the tool has asked with "cont". Without follow, "done" ends
%% the series (the tool answers "done"); with follow, new entries are looked for
%% until the tool goes. The tool gone (its node down), the sender ends.
%%
%% Senders run under the supervisor refnode_senders and are never restarted.
-module(refnode_log_sender).
-behaviour(gen_server).
-export([start/6, start_worker/6]).
-export([init/1, handle_call/3, handle_cast/2, handle_info/2]).

-define(CHUNK_BYTES, 65536).      % a chunk is sent once this much is gathered
%% The most data a tool takes in one binary. It must match the tools' receive
%% buffer of a download, STREAM_BUF_SIZE in nodeclient/wire/wire.h (262144
%% bytes), less the 6 bytes that encode a binary (version, tag, length): a
%% larger message is dropped by the tool's receive and fails its download.
-define(MAX_CHUNK, 262138).
-define(POLL_MS, 200).            % follow mode: how often new entries are looked for
-define(DONE_MS, 5000).           % how long the tool's "done" is waited for

%% A node's log as read so far: cont, where to go on; buf, entries read and not
%% yet merged; eof, nothing more for now.
-record(src, {node, cont = start, buf = [], eof = false}).
%% credit: the tool asked for a binary and has had none since; parts: binaries
%% of a gathered chunk not yet sent; out: rendered entries not yet sent, newest
%% first, size their bytes; ended: "done" is sent.
-record(st, {self, type, spec, view, follow, srcs, credit = false, parts = [], out = [], size = 0,
             ended = false}).

%% {ok, Sender} or {error, Reason}.
start(Self, Type, Nodes, Follow, View, Spec) ->
    supervisor:start_child(refnode_senders, [Self, Type, Nodes, Follow, View, Spec]).

start_worker(Self, Type, Nodes, Follow, View, Spec) ->
    gen_server:start_link(?MODULE, {Self, Type, Nodes, Follow, View, Spec}, []).

init({Self, Type, Nodes, Follow, View, Spec}) ->
    erlang:monitor_node(node(Self), true),  % the tool gone: nobody to send to
    {ok, #st{self = Self, type = Type, spec = Spec, view = View, follow = Follow,
             srcs = [#src{node = N} || N <- Nodes]}}.

handle_call(_, _From, St) ->
    {reply, {error, unknown_request}, St, timeout(St)}.

handle_cast(_, St) ->
    {noreply, St, timeout(St)}.

handle_info({nodedown, _}, St) ->
    {stop, normal, St};
handle_info(done, #st{ended = true} = St) ->
    {stop, normal, St};
handle_info(timeout, #st{ended = true} = St) ->
    {stop, normal, St};
handle_info(cont, #st{ended = false} = St) ->
    pump(St#st{credit = true});
handle_info(timeout, #st{srcs = Srcs} = St) ->  % follow: look again
    pump(St#st{srcs = [S#src{eof = false} || S <- Srcs]});
handle_info(_, St) ->
    {noreply, St, timeout(St)}.

%% What comes next is sent as soon as the tool has asked for it.
pump(#st{credit = false} = St) ->
    {noreply, St, timeout(St)};
pump(#st{self = Self, parts = [Part | Rest]} = St) ->
    Self ! Part,
    {noreply, St#st{parts = Rest, credit = false}, infinity};
pump(St0) ->
    case gather(St0) of
        #st{out = [_ | _]} = St ->
            pump(St#st{parts = split(iolist_to_binary(lists:reverse(St#st.out))), out = [], size = 0});
        #st{follow = true} = St ->
            {noreply, St, ?POLL_MS};
        #st{self = Self} = St ->
            Self ! done,
            {noreply, St#st{ended = true, credit = false}, ?DONE_MS}
    end.

%% Waiting for the tool's "cont" needs no timeout: the node monitor ends the wait.
timeout(#st{ended = true}) -> ?DONE_MS;
timeout(#st{credit = true, follow = true}) -> ?POLL_MS;
timeout(_) -> infinity.

%% Entries merged in time order until a chunk's worth is gathered or every
%% source has nothing more for now.
gather(#st{size = Size} = St) when Size >= ?CHUNK_BYTES ->
    St;
gather(#st{type = Type, srcs = Srcs} = St) ->
    Filled = [fill(Type, S) || S <- Srcs],
    case [S || S = #src{buf = [_ | _]} <- Filled] of
        [] ->
            St#st{srcs = Filled};
        _ ->
            {Entry, Rest} = take_oldest(Filled),
            gather(emit(Entry, St#st{srcs = Rest}))
    end.

%% Gives a source whose buffer is empty its next chunk.
fill(Type, #src{buf = [], eof = false, node = N, cont = C} = S) ->
    case read_from(N, Type, C) of
        {C2, Entries} -> S#src{cont = C2, buf = Entries};
        _ -> S#src{eof = true}  % the end for now; a node that went away too
    end;
fill(_Type, S) ->
    S.

read_from(N, Type, Cont) when N =:= node() -> refnode_log:read_chunk(Type, Cont);
read_from(N, Type, Cont) -> rpc:call(N, refnode_log, read_chunk, [Type, Cont]).

take_oldest(Srcs) ->
    {_, I} = lists:min([{T, I} || {I, #src{buf = [{entry, T, _, _, _} | _]}} <- lists:enumerate(Srcs)]),
    {Before, [S = #src{buf = [Entry | Rest]} | After]} = lists:split(I - 1, Srcs),
    {Entry, Before ++ [S#src{buf = Rest} | After]}.

emit(Entry, #st{spec = Spec, view = View, out = Out, size = Size} = St) ->
    case refnode_log:selected(Entry, Spec) of
        true ->
            Bin = refnode_log:render(View, Entry),
            St#st{out = [Bin | Out], size = Size + byte_size(Bin)};
        false ->
            St
    end.

%% Binaries of at most the tool's limit.
split(Bin) when byte_size(Bin) > ?MAX_CHUNK ->
    <<Part:?MAX_CHUNK/binary, Rest/binary>> = Bin,
    [Part | split(Rest)];
split(Bin) ->
    [Bin].
