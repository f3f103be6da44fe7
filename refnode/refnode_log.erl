%% SPDX-License-Identifier: Apache-2.0
%% The node's logs: traffic, event and statistics entries kept in disk logs
%% under the node's directory, listed, searched and streamed to a tool.
%%
%% An entry is {entry, Time, Node, Fields, Text}: Time in microseconds since
%% the epoch, Fields a list of {Key, Value} strings, Text a string. A tool gets
%% a log through a sender (refnode_log_sender) that sends binary chunks to the
%% tool's pid, each only after the tool's "cont", and ends with "done".
%%
%% The disk logs stay open as long as their owner lives: the server registered
%% as refnode_log_owner, run by refnode_sup, which opens them on first use.
-module(refnode_log).
-behaviour(gen_server).
-export([list_logs/0, mk_log_search/4, get_log/5]).
-export([append/3, append/4, read_chunk/2, log_dir/0]).
-export([selected/2, render/2]).
-export([start_link/0]).
-export([init/1, handle_call/3, handle_cast/2, handle_info/2]).

-define(LOGS, [{traffic, ["session_id", "caller", "callee"]},
               {event, ["severity", "source"]},
               {statistics, ["counter"]}]).
-define(TIME_FORM, "[[[[CC]YY-]MM-]DD][,[HH[:MM[:SS]]]]").

%% ---- the remote interface ----

list_logs() ->
    lists:flatten([io_lib:format("~-11s filters: ~s~n", [Type, lists:join(", ", Keys)])
                   || {Type, Keys} <- ?LOGS]).

%% {ok, Spec}, or an error text naming the first bad argument.
mk_log_search(Begin, End, RegExp, Filters) ->
    try
        Spec = {log_search, parse_time(Begin), parse_time(End), check_regexp(RegExp),
                parse_filters(Filters)},
        {ok, Spec}
    catch
        throw:{bad, Text} -> lists:flatten(Text)
    end.

%% The pid of a sender streaming the selected entries to Self, or an error text.
%% The filters are checked here, against the keys of the log chosen.
get_log(Self, LogType, Follow, View, {log_search, _, _, _, Filters} = Spec)
  when is_pid(Self), is_boolean(Follow) ->
    case {log_type(LogType), lists:member(View, [normal, details, simple])} of
        {{ok, Type, Merge}, true} ->
            case unknown_keys(Type, Filters) of
                [] ->
                    Nodes = case Merge of
                                true -> cluster_nodes();
                                false -> [node()]
                            end,
                    case refnode_log_sender:start(Self, Type, Nodes, Follow, View, Spec) of
                        {ok, Sender} -> Sender;
                        {error, Reason} -> lists:flatten(io_lib:format("Cannot send the log: ~p", [Reason]))
                    end;
                [Key | _] ->
                    lists:flatten(io_lib:format("Unknown filter \"~ts\" for the ~s log: its filters are ~s",
                                                [Key, Type, lists:join(", ", log_keys(Type))]))
            end;
        {{error, _}, _} ->
            lists:flatten(io_lib:format("No such log: ~ts; the logs are ~s, each also as LOG/merge",
                                        [printable(LogType), lists:join(", ", [atom_to_list(T) || {T, _} <- ?LOGS])]));
        {{ok, _, _}, false} ->
            lists:flatten(io_lib:format("No such view: ~p", [View]))
    end;
get_log(_Self, _LogType, _Follow, _View, Spec) ->
    lists:flatten(io_lib:format("Bad log search spec: ~p", [Spec])).

log_keys(Type) ->
    {Type, Keys} = lists:keyfind(Type, 1, ?LOGS),
    Keys.

unknown_keys(Type, Filters) ->
    [K || {K, _} <- Filters, not lists:member(K, log_keys(Type))].

%% ---- adding entries (the system's own services; the demo and tests call it) ----

%% Fields: [{Key, Value}] with atoms or strings, or "Key=Value" strings.
append(Type, Fields, Text) ->
    append(Type, erlang:system_time(microsecond), Fields, Text).

%% Time: microseconds since the epoch, or a local {{Y, M, D}, {H, Mi, S}}.
append(Type, {{_, _, _}, {_, _, _}} = Local, Fields, Text) ->
    append(Type, local_to_us(Local), Fields, Text);
append(Type, Time, Fields, Text) when is_integer(Time) ->
    case lists:keymember(Type, 1, ?LOGS) of
        true ->
            ensure_logs(),
            Entry = {entry, Time, node(), [field(F) || F <- Fields], to_text(Text)},
            disk_log:log(log_name(Type), Entry);
        false ->
            {error, {no_such_log, Type}}
    end.

%% One chunk of this node's Type log from Cont (start at first): {Cont2, Entries} or eof.
read_chunk(Type, Cont) ->
    ensure_logs(),
    case disk_log:chunk(log_name(Type), Cont) of
        {error, _} = Error -> Error;
        {Cont2, Entries, _BadBytes} -> {Cont2, Entries};
        Other -> Other
    end.

%% Beside the Mnesia directory when the node has one, else under the temp dir.
log_dir() ->
    _ = application:load(mnesia),  % its -mnesia dir setting shows only once it is loaded
    case application:get_env(mnesia, dir) of
        {ok, Dir} -> filename:join(filename:dirname(filename:absname(Dir)), "logs");
        undefined -> filename:join(refnode:temp_dir(), "refnode_logs_" ++ atom_to_list(node()))
    end.

%% ---- the logs ----

log_name(Type) -> {?MODULE, Type}.

%% The logs are open, or {logs_not_opened, Reason} is raised.
ensure_logs() ->
    _ = refnode:ensure_started(),
    case gen_server:call(refnode_log_owner, open) of
        ok -> ok;
        {error, Reason} -> error({logs_not_opened, Reason})
    end.

start_link() ->
    gen_server:start_link({local, refnode_log_owner}, ?MODULE, [], []).

%% State: whether the logs are open.
init([]) ->
    refnode_journal:note("refnode_log_owner started (~w)", [self()]),
    {ok, false}.

handle_call(open, _From, true) ->
    {reply, ok, true};
handle_call(open, _From, false) ->
    Dir = log_dir(),
    case filelib:ensure_dir(filename:join(Dir, "x")) of
        ok ->
            case [R || {Type, _} <- ?LOGS, R <- [open_log(Dir, Type)], element(1, R) =/= ok] of
                [] -> {reply, ok, true};
                [Error | _] -> {reply, Error, false}
            end;
        {error, _} = Error ->
            {reply, Error, false}
    end.

handle_cast(_, Open) ->
    {noreply, Open}.

handle_info(_, Open) ->
    {noreply, Open}.

open_log(Dir, Type) ->
    case disk_log:open([{name, log_name(Type)}, {type, halt},
                        {file, filename:join(Dir, atom_to_list(Type) ++ ".LOG")}]) of
        {repaired, Log, _, _} -> {ok, Log};
        Other -> Other
    end.

cluster_nodes() ->
    lists:usort([node() | mnesia:system_info(running_db_nodes)]).

%% ---- selection ----

selected({entry, T, _, Fields, Text}, {log_search, Begin, End, RegExp, Filters}) ->
    (Begin =:= undefined orelse T >= Begin)
        andalso (End =:= undefined orelse T < End)
        andalso filters_match(Fields, Filters)
        andalso (RegExp =:= undefined orelse
                 re:run(match_text(Fields, Text), RegExp, [{capture, none}, unicode]) =:= match).

%% Filters of one key are alternatives; every key given must match.
filters_match(Fields, Filters) ->
    Keys = lists:usort([K || {K, _} <- Filters]),
    lists:all(fun(K) ->
                      Wanted = [V || {K2, V} <- Filters, K2 =:= K],
                      case lists:keyfind(K, 1, Fields) of
                          {K, V} -> lists:member(V, Wanted);
                          false -> false
                      end
              end, Keys).

match_text(Fields, Text) ->
    [[[K, $=, V, $\s] || {K, V} <- Fields], Text].

%% ---- views ----

%% An entry as the tool shows it in View.

render(simple, {entry, T, _, _, Text}) ->
    unicode:characters_to_binary([format_time(T, false), $\s, Text, $\n]);
render(normal, {entry, T, Node, Fields, Text}) ->
    unicode:characters_to_binary([format_time(T, false), $\s, atom_to_list(Node), $\s,
                                  [[K, $=, V, $\s] || {K, V} <- Fields], Text, $\n]);
render(details, {entry, T, Node, Fields, Text}) ->
    unicode:characters_to_binary([io_lib:format("time: ~s~nnode: ~s~n", [format_time(T, true), Node]),
                                  [io_lib:format("~ts: ~ts~n", [K, V]) || {K, V} <- Fields],
                                  io_lib:format("text: ~ts~n~n", [Text])]).

format_time(Us, Micro) ->
    {{Y, Mo, D}, {H, Mi, S}} = calendar:system_time_to_local_time(Us, microsecond),
    Base = io_lib:format("~4..0w-~2..0w-~2..0w ~2..0w:~2..0w:~2..0w", [Y, Mo, D, H, Mi, S]),
    case Micro of
        true -> [Base, io_lib:format(".~6..0w", [Us rem 1000000])];
        false -> Base
    end.

%% ---- parsing the search arguments ----

%% undefined, or a local time "[[[[CC]YY-]MM-]DD][,[HH[:MM[:SS]]]]" in microseconds.
%% Omitted date parts are today's, omitted time parts 0; without a comma a text
%% with a colon is a time of today, any other a date.
parse_time(undefined) ->
    undefined;
parse_time(Text) when is_list(Text) ->
    {DatePart, TimePart} =
        case string:split(Text, ",") of
            [D, T] -> {D, T};
            [X] -> case lists:member($:, X) of
                       true -> {"", X};
                       false -> {X, ""}
                   end
        end,
    {{Y0, M0, D0}, _} = calendar:local_time(),
    N2 = fun(F) -> number(F, 2, Text) end,
    Date = case fields(DatePart, $-) of
               [] -> {Y0, M0, D0};
               [D1] -> {Y0, M0, N2(D1)};
               [M1, D1] -> {Y0, N2(M1), N2(D1)};
               [Y1, M1, D1] when length(Y1) =:= 2 -> {Y0 div 100 * 100 + N2(Y1), N2(M1), N2(D1)};
               [Y1, M1, D1] when length(Y1) =:= 4 -> {number(Y1, 4, Text), N2(M1), N2(D1)};
               _ -> bad_time(Text)
           end,
    Time = case fields(TimePart, $:) of
               [] -> {0, 0, 0};
               [H] -> {N2(H), 0, 0};
               [H, Mi] -> {N2(H), N2(Mi), 0};
               [H, Mi, S] -> {N2(H), N2(Mi), N2(S)};
               _ -> bad_time(Text)
           end,
    {Hh, Mm, Ss} = Time,
    case calendar:valid_date(Date) andalso Hh < 24 andalso Mm < 60 andalso Ss < 60 of
        true -> local_to_us({Date, Time});
        false -> bad_time(Text)
    end;
parse_time(Other) ->
    bad_time(Other).

fields("", _Sep) -> [];
fields(Part, Sep) -> string:split(Part, [Sep], all).

%% A field of one to Max digits.
number(F, Max, Text) ->
    case F =/= "" andalso length(F) =< Max andalso lists:all(fun(C) -> C >= $0 andalso C =< $9 end, F) of
        true -> list_to_integer(F);
        false -> bad_time(Text)
    end.

bad_time(Text) ->
    throw({bad, io_lib:format("Invalid time \"~ts\": use the form " ?TIME_FORM, [printable(Text)])}).

local_to_us(Local) ->
    Utc = erlang:localtime_to_universaltime(Local),
    Epoch = calendar:datetime_to_gregorian_seconds({{1970, 1, 1}, {0, 0, 0}}),
    (calendar:datetime_to_gregorian_seconds(Utc) - Epoch) * 1000000.

check_regexp(undefined) ->
    undefined;
check_regexp(Text) when is_list(Text) ->
    case re:compile(Text, [unicode]) of
        {ok, _} -> Text;
        {error, {Reason, At}} ->
            throw({bad, io_lib:format("Invalid regular expression \"~ts\": ~s at ~w",
                                      [Text, Reason, At])})
    end;
check_regexp(Other) ->
    throw({bad, io_lib:format("Invalid regular expression: ~p", [Other])}).

%% Only the form here: which keys a log has is known once get_log names the log.
parse_filters(Filters) when is_list(Filters) ->
    [parse_filter(F) || F <- Filters];
parse_filters(Other) ->
    throw({bad, io_lib:format("Invalid filters: ~p", [Other])}).

parse_filter(F) when is_list(F) ->
    case string:split(F, "=") of
        [K, V] when K =/= "" ->
            {K, V};
        _ ->
            throw({bad, io_lib:format("Invalid filter \"~ts\": use the form Key=Value",
                                      [printable(F)])})
    end;
parse_filter(F) ->
    throw({bad, io_lib:format("Invalid filter: ~p", [F])}).

%% ---- helpers ----

log_type(LogType) when is_list(LogType) ->
    {Name, Merge} = case lists:suffix("/merge", LogType) of
                        true -> {lists:sublist(LogType, length(LogType) - 6), true};
                        false -> {LogType, false}
                    end,
    case [T || {T, _} <- ?LOGS, atom_to_list(T) =:= Name] of
        [Type] -> {ok, Type, Merge};
        [] -> {error, unknown}
    end;
log_type(_) ->
    {error, unknown}.

field({K, V}) -> {to_text(K), to_text(V)};
field(KV) ->
    case string:split(to_text(KV), "=") of
        [K, V] -> {K, V};
        [K] -> {K, ""}
    end.

to_text(A) when is_atom(A) -> atom_to_list(A);
to_text(B) when is_binary(B) -> unicode:characters_to_list(B);
to_text(I) when is_integer(I) -> integer_to_list(I);
to_text(L) when is_list(L) -> lists:flatten(io_lib:format("~ts", [L])).

printable(T) when is_list(T) -> T;
printable(T) -> io_lib:format("~p", [T]).
