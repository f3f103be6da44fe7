%% SPDX-License-Identifier: Apache-2.0
%% File uploads from the tools, for configuration and lookup tables alike.
%%
%% A receiver linked to the tool writes the chunks to a file, acknowledging each
%% with an atom, and exits normally after eof. The file is created for that one
%% upload: when a file of that name exists already, the upload is refused and
%% the file left as it is, so that no upload ever writes into another's file.
%% A complete file is kept for its tool to claim (oam:load,
%% mapadm:handle_received_file), and whoever claims it removes it after use. A
%% file nobody will claim is removed by the registered server refnode_upload:
%% the upload failed or was abandoned, no chunk came for a minute, the tool went
%% away before claiming it, or ten minutes passed.
%%
%% The receivers run under the supervisor refnode_receivers. The server keeps
%% what it knows of the uploads in a table that refnode_sup owns: restarted
%% after a crash, it watches them again.
-module(refnode_upload).
-behaviour(gen_server).
-export([receive_file/4, claim/3]).
-export([new_table/0, start_link/0, start_worker/4]).
-export([receiver/5, system_continue/3, system_terminate/4, system_code_change/4]).
-export([init/1, handle_call/3, handle_cast/2, handle_info/2]).

-define(TABLE, refnode_uploads).
-define(IDLE_MS, 60000).          % a receiver waits this long for the next chunk
-define(UNCLAIMED_MS, 600000).    % a complete upload is kept this long for its tool

%% One upload, a row of ?TABLE: Tag says what it is for (only a claim with the
%% same tag takes it), Tool the tool's pid; the server watches the receiver
%% while it receives (which ends itself when no chunk comes), and the tool once
%% the file is complete, until Deadline (monotonic milliseconds).
-record(upload, {path, tag, tool, receiver, state = receiving, deadline = infinity}).

%% Starts a receiver linked to Tool that writes to Path, created anew (Modes
%% besides write, raw, binary and exclusive). {ok, Receiver} once the link is
%% out, else {error, Reason} (eexist: the file exists and is left as it is).
receive_file(Tool, Path, Tag, Modes) when is_pid(Tool) ->
    case supervisor:start_child(refnode_receivers, [Tool, Path, Tag, Modes]) of
        {ok, Receiver} -> {ok, Receiver};
        {error, Reason} -> {error, Reason}
    end.

%% Takes a complete upload of Tool (any tool: '_') with Tag: {ok, Path}, the
%% file being the caller's to remove, or error.
claim(Path, Tag, Tool) ->
    gen_server:call(?MODULE, {claim, Path, Tag, Tool}).

%% ---- the receiver ----

-record(rcv, {parent, tool, fd, path, bytes = 0, chunks = 0, debug = []}).

start_worker(Tool, Path, Tag, Modes) ->
    proc_lib:start_link(?MODULE, receiver, [self(), Tool, Path, Tag, Modes]).

receiver(Parent, Tool, Path, Tag, Modes) ->
    case file:open(Path, [write, raw, binary, exclusive | Modes]) of
        {ok, Fd} ->
            process_flag(trap_exit, true),
            ok = gen_server:call(?MODULE, {receiving, Path, Tag, Tool, self()}),
            link(Tool),
            refnode_journal:note("upload ~ts: start, for ~w of ~s (~s)", [Path, Tool, node(Tool), tag(Tag)]),
            proc_lib:init_ack({ok, self()}),  % the link is out before the tool gets the reply
            chunks(#rcv{parent = Parent, tool = Tool, fd = Fd, path = Path});
        {error, Reason} ->
            refnode_journal:note("upload ~ts: refused, for ~w of ~s (~s): ~s", [Path, Tool, node(Tool), tag(Tag),
                                                                            file:format_error(Reason)]),
            proc_lib:init_ack({error, Reason})
    end.

%% Ending any other way than by eof leaves the file to refnode_upload to remove.
chunks(#rcv{parent = Parent, tool = Tool, fd = Fd} = R) ->
    receive
        Chunk when is_binary(Chunk) ->
            case file:write(Fd, Chunk) of
                ok ->
                    Tool ! ok,
                    chunks(R#rcv{bytes = R#rcv.bytes + byte_size(Chunk), chunks = R#rcv.chunks + 1});
                {error, Reason} ->
                    failed(R, "cannot write: " ++ file:format_error(Reason)),
                    exit({write_failed, Reason})
            end;
        eof ->
            case file:close(Fd) of
                ok ->
                    ok = gen_server:call(?MODULE, {complete, R#rcv.path, self()}),
                    refnode_journal:note("upload ~ts: end, ~w bytes in ~w chunk~s",
                                         [R#rcv.path, R#rcv.bytes, R#rcv.chunks,
                                          [$s || R#rcv.chunks =/= 1]]),
                    exit(normal);
                {error, Reason} ->
                    failed(R, "cannot close: " ++ file:format_error(Reason)),
                    exit({close_failed, Reason})
            end;
        {'EXIT', Tool, Why} ->
            failed(R, "the tool went away: " ++ refnode_journal:term(Why)),
            exit(normal);
        {'EXIT', Parent, Why} ->
            failed(R, "the node's services stop"),
            exit(Why);
        {system, From, Request} ->
            sys:handle_system_msg(Request, From, Parent, ?MODULE, R#rcv.debug, R);
        _ ->
            chunks(R)
    after ?IDLE_MS ->
            failed(R, io_lib:format("no chunk for ~w s", [?IDLE_MS div 1000])),
            exit(timeout)
    end.

failed(#rcv{path = Path, bytes = Bytes}, Why) ->
    refnode_journal:note("upload ~ts: failed after ~w bytes: ~s", [Path, Bytes, Why]).

system_continue(_Parent, Debug, R) ->
    chunks(R#rcv{debug = Debug}).

system_terminate(Reason, _Parent, _Debug, R) ->
    failed(R, "the node's services stop"),
    exit(Reason).

system_code_change(R, _Module, _OldVsn, _Extra) ->
    {ok, R}.

tag(config) -> "configuration";
tag({table, TabName, Mode}) -> io_lib:format("table ~w, ~w", [TabName, Mode]);
tag(Tag) -> refnode_journal:term(Tag).

%% ---- refnode_upload: the uploads of this node, by path ----

%% Called by refnode_sup, which owns the table.
new_table() ->
    ?TABLE = ets:new(?TABLE, [named_table, public, set, {keypos, #upload.path}]),
    ok.

start_link() ->
    gen_server:start_link({local, ?MODULE}, ?MODULE, [], []).

%% State: #{Ref => Path} of the monitors and timers that watch the uploads. After
%% a restart, every upload of the table is watched again.
init([]) ->
    refnode_journal:note("refnode_upload started (~w), ~w uploads in hand", [self(), ets:info(?TABLE, size)]),
    {ok, lists:foldl(fun watch/2, #{}, ets:tab2list(?TABLE))}.

handle_call({receiving, Path, Tag, Tool, Receiver}, _From, Watches) ->
    %% A path whose file was removed meanwhile belongs to the new upload.
    Up = #upload{path = Path, tag = Tag, tool = Tool, receiver = Receiver},
    ets:insert(?TABLE, Up),
    {reply, ok, watch(Up, unwatch(Path, Watches))};
handle_call({complete, Path, Receiver}, _From, Watches) ->
    case ets:lookup(?TABLE, Path) of
        [#upload{receiver = Receiver, state = receiving} = Up] ->
            Complete = Up#upload{state = complete,
                                 deadline = erlang:monotonic_time(millisecond) + ?UNCLAIMED_MS},
            ets:insert(?TABLE, Complete),
            {reply, ok, watch(Complete, unwatch(Path, Watches))};
        _ ->
            {reply, ok, Watches}
    end;
handle_call({claim, Path, Tag, Tool}, _From, Watches) ->
    case ets:lookup(?TABLE, Path) of
        [#upload{state = complete, tag = Tag, tool = T}] when Tool =:= '_'; Tool =:= T ->
            ets:delete(?TABLE, Path),
            {reply, {ok, Path}, unwatch(Path, Watches)};
        _ ->
            {reply, error, Watches}
    end.

handle_cast(_, Watches) ->
    {noreply, Watches}.

%% The receiver ended before eof, the tool went away without claiming, or the
%% upload's time is up.
handle_info({'DOWN', Ref, process, _, Why}, Watches) ->
    {noreply, remove(Ref, Watches, fun(#upload{state = receiving}) -> "the receiver ended: " ++ refnode_journal:term(Why);
                                      (#upload{}) -> "its tool went away before claiming it"
                                   end)};
handle_info({timeout, Ref, _}, Watches) ->
    {noreply, remove(Ref, Watches, fun(_) -> "it was not claimed in time" end)};
handle_info(_, Watches) ->
    {noreply, Watches}.

%% A receiving upload is watched through its receiver, a complete one through
%% its tool and until its deadline.
watch(#upload{path = Path, state = receiving, receiver = Receiver}, Watches) ->
    Watches#{erlang:monitor(process, Receiver) => Path};
watch(#upload{path = Path, state = complete, tool = Tool, deadline = Deadline}, Watches) ->
    Timer = erlang:start_timer(max(0, Deadline - erlang:monotonic_time(millisecond)), self(), upload),
    Watches#{erlang:monitor(process, Tool) => Path, Timer => Path}.

unwatch(Path, Watches) ->
    maps:filter(fun(Ref, P) when P =:= Path ->
                        erlang:demonitor(Ref, [flush]),
                        _ = erlang:cancel_timer(Ref),
                        false;
                   (_, _) ->
                        true
                end, Watches).

remove(Ref, Watches, Why) ->
    case Watches of
        #{Ref := Path} ->
            case ets:lookup(?TABLE, Path) of
                [Up] ->
                    _ = file:delete(Path),
                    ets:delete(?TABLE, Path),
                    refnode_journal:note("upload ~ts: file removed: ~s", [Path, Why(Up)]);
                [] ->
                    ok
            end,
            unwatch(Path, Watches);
        _ ->
            Watches
    end.
