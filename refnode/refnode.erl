%% SPDX-License-Identifier: Apache-2.0
%% Helpers the reference node's modules share, and the way in for the tools'
%% calls: serve/4 makes sure the node's services run and puts the call and its
%% reply in the journal (refnode_journal).
-module(refnode).
-export([start/0, ensure_started/0, serve/4, format/2, temp_dir/0, create_table/2]).

%% For "erl -s refnode": the services start with the node.
start() ->
    ok = ensure_started().

%% The node's services run (the refnode application, started on first use):
%% ok, or {error, Reason}. A node that is stopping starts nothing.
ensure_started() ->
    case {whereis(refnode_sup), init:get_status()} of
        {undefined, {stopping, _}} ->
            {error, stopping};
        {undefined, _} ->
            case application:ensure_all_started(refnode) of
                {ok, _} -> ok;
                {error, _} = Error -> Error
            end;
        _ ->
            ok
    end.

%% Runs Fun, the body of Module:Function(Args) as a tool called it, with the
%% services started; the call and its reply (or its crash) go to the journal.
serve(Module, Function, Args, Fun) ->
    _ = ensure_started(),
    Call = [atom_to_list(Module), $:, atom_to_list(Function), $(,
            lists:join(", ", [refnode_journal:term(A) || A <- Args]), $)],
    Caller = caller(Args),
    refnode_journal:note("call~s: ~s", [Caller, Call]),
    try Fun() of
        Result ->
            refnode_journal:note("reply~s: ~s -> ~s", [Caller, Call, refnode_journal:term(Result)]),
            Result
    catch
        Class:Reason:Stack ->
            refnode_journal:note("crash~s: ~s: ~p:~s", [Caller, Call, Class, refnode_journal:term(Reason)]),
            erlang:raise(Class, Reason, Stack)
    end.

%% " of NODE" when the caller's node shows: a tool that gives its own pid, or an
%% Erlang node's call, which runs under the caller's group leader (a C node's
%% runs under this node's user process and gives nothing away).
caller(Args) ->
    case [node(P) || P <- [group_leader() | Args], is_pid(P), node(P) =/= node()] of
        [Node | _] -> " of " ++ atom_to_list(Node);
        [] -> ""
    end.

%% The text io_lib:format makes, flat, as the tools print replies.
format(Format, Args) ->
    lists:flatten(io_lib:format(Format, Args)).

%% Where temporary files go: $TMPDIR, or /tmp when it is unset or empty.
temp_dir() ->
    case os:getenv("TMPDIR") of
        Dir when is_list(Dir), Dir =/= "" -> Dir;
        _ -> "/tmp"
    end.

%% Makes the database table Name with Opts (its type, attributes) unless it
%% exists: disc copies on every running node whose schema is on disc, else a
%% RAM copy here. A node that is stopping may still count as running for a
%% moment: the table is then tried again without it. ok, or {error, Reason}
%% with the database's reason. The database runs (the caller has checked).
create_table(Name, Opts) ->
    create_table(Name, Opts, 10).

create_table(Name, Opts, Tries) ->
    case lists:member(Name, mnesia:system_info(tables)) of
        true ->
            ok;
        false ->
            Running = mnesia:system_info(running_db_nodes),
            Copies = case [N || N <- mnesia:table_info(schema, disc_copies), lists:member(N, Running)] of
                         [] -> {ram_copies, [node()]};
                         Disc -> {disc_copies, Disc}
                     end,
            case mnesia:create_table(Name, [Copies | Opts]) of
                {atomic, ok} -> ok;
                {aborted, {already_exists, _}} -> ok;
                {aborted, {not_active, _, _}} when Tries > 1 ->
                    timer:sleep(200),
                    create_table(Name, Opts, Tries - 1);
                {aborted, Reason} -> {error, Reason}
            end
    end.
