%% Helpers the reference node's modules share.
-module(refnode).
-export([format/2, temp_dir/0]).

%% The text io_lib:format makes, flat, as the tools print replies.
format(Format, Args) ->
    lists:flatten(io_lib:format(Format, Args)).

%% Where temporary files go: $TMPDIR, or /tmp when it is unset or empty.
temp_dir() ->
    case os:getenv("TMPDIR") of
        Dir when is_list(Dir), Dir =/= "" -> Dir;
        _ -> "/tmp"
    end.
