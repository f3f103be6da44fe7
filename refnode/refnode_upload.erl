%% File uploads from the tools, for configuration and lookup tables alike.
%%
%% A receiver linked to the tool writes the chunks to a file, acknowledging each
%% with an atom, and exits normally after eof. The file is then kept for that
%% tool to claim (oam:load, mapadm:handle_received_file), and whoever claims it
%% removes it after use. A file nobody will claim is removed by the registered
%% process refnode_upload: the upload failed or was abandoned, no chunk came
%% for a minute, the tool went away before claiming it, or ten minutes passed.
-module(refnode_upload).
-behaviour(gen_server).
-export([receive_file/4, claim/3]).
-export([receiver/4]).
-export([init/1, handle_call/3, handle_cast/2, handle_info/2]).

-define(IDLE_MS, 60000).          % a receiver waits this long for the next chunk
-define(UNCLAIMED_MS, 600000).    % a complete upload is kept this long for its tool

%% One upload: Tag says what it is for (only a claim with the same tag takes
%% it), Tool the tool's pid, Watch the monitor of the receiver while it
%% receives and of the tool once the file is complete.
-record(upload, {tag, tool, receiver, state = receiving, watch, timer}).

%% Starts a receiver linked to Tool that writes to Path, opened with Modes
%% besides write, raw and binary. {ok, Receiver} once the link is out, else
%% {error, Reason} (the file could not be opened).
receive_file(Tool, Path, Tag, Modes) when is_pid(Tool) ->
    ok = ensure_started(),
    proc_lib:start(?MODULE, receiver, [Tool, Path, Tag, Modes]).

%% Takes a complete upload of Tool (any tool: '_') with Tag: {ok, Path}, the
%% file being the caller's to remove, or error.
claim(Path, Tag, Tool) ->
    ok = ensure_started(),
    gen_server:call(?MODULE, {claim, Path, Tag, Tool}).

%% ---- the receiver ----

receiver(Tool, Path, Tag, Modes) ->
    case file:open(Path, [write, raw, binary | Modes]) of
        {ok, Fd} ->
            process_flag(trap_exit, true),
            ok = gen_server:call(?MODULE, {receiving, Path, Tag, Tool, self()}),
            link(Tool),
            proc_lib:init_ack({ok, self()}),  % the link is out before the tool gets the reply
            chunks(Tool, Fd, Path);
        {error, Reason} ->
            proc_lib:init_ack({error, Reason})
    end.

%% Ending any other way than by eof leaves the file to refnode_upload to remove.
chunks(Tool, Fd, Path) ->
    receive
        Chunk when is_binary(Chunk) ->
            case file:write(Fd, Chunk) of
                ok ->
                    Tool ! ok,
                    chunks(Tool, Fd, Path);
                {error, Reason} ->
                    exit({write_failed, Reason})
            end;
        eof ->
            case file:close(Fd) of
                ok ->
                    ok = gen_server:call(?MODULE, {complete, Path, self()}),
                    exit(normal);
                {error, Reason} ->
                    exit({close_failed, Reason})
            end;
        {'EXIT', Tool, _} ->
            exit(normal);
        _ ->
            chunks(Tool, Fd, Path)
    after ?IDLE_MS ->
            exit(timeout)
    end.

%% ---- refnode_upload: the uploads of this node, by path ----

ensure_started() ->
    case whereis(?MODULE) of
        undefined ->
            case gen_server:start({local, ?MODULE}, ?MODULE, [], []) of
                {ok, _} -> ok;
                {error, {already_started, _}} -> ok;
                Error -> Error
            end;
        _ ->
            ok
    end.

init([]) ->
    {ok, #{}}.

handle_call({receiving, Path, Tag, Tool, Receiver}, _From, Uploads) ->
    %% A path given again (a tool of the same pid) belongs to the new upload.
    Rest = forget(Path, Uploads),
    Up = #upload{tag = Tag, tool = Tool, receiver = Receiver,
                 watch = erlang:monitor(process, Receiver)},
    {reply, ok, Rest#{Path => Up}};
handle_call({complete, Path, Receiver}, _From, Uploads) ->
    case Uploads of
        #{Path := #upload{receiver = Receiver, watch = Watch, tool = Tool} = Up} ->
            erlang:demonitor(Watch, [flush]),
            Complete = Up#upload{state = complete, watch = erlang:monitor(process, Tool),
                                 timer = erlang:start_timer(?UNCLAIMED_MS, self(), Path)},
            {reply, ok, Uploads#{Path := Complete}};
        _ ->
            {reply, ok, Uploads}
    end;
handle_call({claim, Path, Tag, Tool}, _From, Uploads) ->
    case Uploads of
        #{Path := #upload{state = complete, tag = Tag, tool = T}} when Tool =:= '_'; Tool =:= T ->
            {reply, {ok, Path}, forget(Path, Uploads)};
        _ ->
            {reply, error, Uploads}
    end.

handle_cast(_, Uploads) ->
    {noreply, Uploads}.

%% The receiver ended before eof, or the tool went away without claiming.
handle_info({'DOWN', Watch, process, _, _}, Uploads) ->
    {noreply, remove([P || {P, #upload{watch = W}} <- maps:to_list(Uploads), W =:= Watch], Uploads)};
handle_info({timeout, Timer, Path}, Uploads) ->
    case Uploads of
        #{Path := #upload{timer = Timer}} -> {noreply, remove([Path], Uploads)};
        _ -> {noreply, Uploads}
    end;
handle_info(_, Uploads) ->
    {noreply, Uploads}.

remove(Paths, Uploads) ->
    lists:foldl(fun(P, U) -> _ = file:delete(P), forget(P, U) end, Uploads, Paths).

forget(Path, Uploads) ->
    case Uploads of
        #{Path := #upload{watch = Watch, timer = Timer}} ->
            erlang:demonitor(Watch, [flush]),
            _ = Timer =/= undefined andalso erlang:cancel_timer(Timer),
            maps:remove(Path, Uploads);
        _ ->
            Uploads
    end.
