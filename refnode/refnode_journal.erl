%% SPDX-License-Identifier: Apache-2.0
%% The journal: one line for every call a tool makes, every request to hook,
%% every upload (start, bytes, end, failure), every service that starts and
%% every one that ends other than normally (the supervisor restarts a server,
%% not a worker such as the one serving a request). It is the file an operator
%% reads to see what a node was asked and what became of it.
%%
%% Where it is: "-refnode journal Path" on the node's command line, else
%% refnode.log beside the node's logs (refnode_log:log_dir/0). Several nodes
%% may share one file: each line is written whole in one append and names its
%% node. A journal that cannot be written is passed over; the node serves on.
%%
%% A line: "2026-12-13 10:04:05.123 alpha@web1 call of c42@web1: oam:get_load_node()".
-module(refnode_journal).
-export([path/0, settle_path/0, note/2, term/1]).
-export([add_handler/0, remove_handler/0]).
-export([log/2]).  % the logger handler

-define(MAX_TERM, 2000).  % characters of a printed term; the rest is cut

%% Fixed when the services start (settle_path/0); no call to the application
%% controller after that, which stopping the services must not make.
path() ->
    case persistent_term:get({?MODULE, path}, undefined) of
        undefined -> find_path();
        Path -> Path
    end.

settle_path() ->
    Path = find_path(),
    case persistent_term:get({?MODULE, path}, undefined) of
        Path -> ok;
        _ -> persistent_term:put({?MODULE, path}, Path)
    end,
    Path.

find_path() ->
    case application:get_env(refnode, journal) of
        {ok, Path} when is_list(Path), Path =/= "" -> Path;
        _ -> filename:join(refnode_log:log_dir(), "refnode.log")
    end.

%% Never fails: a line that cannot be formatted is written as its parts.
note(Format, Args) ->
    Us = erlang:system_time(microsecond),
    {{Y, Mo, D}, {H, Mi, S}} = calendar:system_time_to_local_time(Us, microsecond),
    Text = try io_lib:format(Format, Args)
           catch error:_ -> io_lib:format("~p ~p", [Format, Args])
           end,
    Line = io_lib:format("~4..0w-~2..0w-~2..0w ~2..0w:~2..0w:~2..0w.~3..0w ~s ~ts~n",
                         [Y, Mo, D, H, Mi, S, Us div 1000 rem 1000, node(), Text]),
    _ = file:write_file(path(), unicode:characters_to_binary(Line), [append, raw]),
    ok.

%% A term on one line, as ~p would print it, cut after ?MAX_TERM characters.
term(Term) ->
    Text = lists:flatten(io_lib:print(Term, 1, 1 bsl 24, 30)),
    case length(Text) > ?MAX_TERM of
        true -> lists:sublist(Text, ?MAX_TERM) ++ "...";
        false -> Text
    end.

%% ---- supervisor reports, as a logger handler ----

%% The supervisors' reports of the node's services reach the journal too.
add_handler() ->
    case logger:add_handler(?MODULE, ?MODULE, #{level => error}) of
        ok -> ok;
        {error, {already_exist, _}} -> ok;
        {error, _} = Error -> Error
    end.

remove_handler() ->
    _ = logger:remove_handler(?MODULE),
    ok.

%% Called by logger in the reporting process; reports of other supervisors pass.
log(#{msg := {report, #{label := {supervisor, What}, report := Report}}}, _Config) when is_list(Report) ->
    case proplists:get_value(supervisor, Report) of
        {local, Sup} when Sup =:= refnode_sup; Sup =:= refnode_receivers; Sup =:= refnode_requests;
                          Sup =:= refnode_senders ->
            Offender = proplists:get_value(offender, Report, []),
            Reason = proplists:get_value(reason, Report),
            report(What, Sup, offender(Offender), Reason);
        _ ->
            ok
    end;
log(_, _) ->
    ok.

report(child_terminated, _Sup, {Id, Pid, permanent}, Reason) ->
    note("~s ~w ended: ~s; the supervisor restarts it", [Id, Pid, term(Reason)]);
report(child_terminated, _Sup, {Id, Pid, _}, Reason) ->
    note("~s ~w ended: ~s", [Id, Pid, term(Reason)]);
report(shutdown, Sup, _, Reason) ->
    note("~s gave up after too many restarts (~s): the services stop until the next call",
         [Sup, term(Reason)]);
report(What, Sup, {Id, _, _}, Reason) ->
    note("~s: ~s of ~s: ~s", [Sup, What, Id, term(Reason)]).

%% {Id, Pid, RestartType} from a report's offender, whichever form it has.
offender(Offender) when is_list(Offender) ->
    Id = case proplists:get_value(id, Offender) of
             undefined -> worker;
             I -> I
         end,
    {Id, proplists:get_value(pid, Offender), proplists:get_value(restart_type, Offender)};
offender(Offender) when is_map(Offender) ->
    {maps:get(id, Offender, worker), maps:get(pid, Offender, undefined), maps:get(restart_type, Offender, undefined)};
offender(_) ->
    {worker, undefined, undefined}.
