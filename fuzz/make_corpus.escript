#!/usr/bin/env escript
%% Writes the seed corpus of the fuzz targets: messages as the tools receive
%% them, one a file: a first byte holding the message kind (ERL_LINK 1 ...
%% ERL_EXIT2 8, less one, in the low three bits) and the target's choice (the
%% other five), then the message buffer. escript fuzz/make_corpus.escript
-mode(compile).

-define(LINK, 1).
-define(SEND, 2).
-define(EXIT, 3).
-define(REG_SEND, 6).
-define(EXIT2, 8).

main(_) ->
    Dir = filename:join(filename:dirname(escript:script_name()), "corpus"),
    Seeds = [{Target, Name, Kind, Choice, Term} || {Target, List} <- seeds(),
                                                   {Name, Kind, Choice, Term} <- List],
    [write(Dir, Seed) || Seed <- Seeds],
    io:format("~b seeds under ~s~n", [length(Seeds), Dir]).

write(Dir, {Target, Name, Kind, Choice, Term}) ->
    File = filename:join([Dir, Target, Name]),
    ok = filelib:ensure_dir(File),
    ok = file:write_file(File, [(Choice bsl 3) bor (Kind - 1), buffer(Kind, Term)]).

%% A link carries no term; a sent term comes with the version byte and an exit
%% reason without it (the no_version wrapper), or with it from newer nodes.
%% Raw bytes are inputs that no Erlang node encodes, kept from fuzz findings.
buffer(?LINK, _) -> <<>>;
buffer(_, {raw, Bytes}) -> Bytes;
buffer(_, {no_version, Term}) -> <<131, Rest/binary>> = term_to_binary(Term), Rest;
buffer(_, Term) -> term_to_binary(Term).

deep_list(N) -> lists:foldl(fun(_, Inner) -> [Inner] end, [], lists:seq(1, N)).
deep_tuple(N) -> lists:foldl(fun(_, Inner) -> {Inner} end, {}, lists:seq(1, N)).
deep_map(N) -> lists:foldl(fun(I, Inner) -> #{I => Inner} end, #{}, lists:seq(1, N)).

%% Kinds and terms the tools take as they come from a node, and some they refuse.
seeds() ->
    X = 7,
    Pid = self(),
    [{"terms", [{"atom", ?SEND, 0, ok},
                {"atom_quoted", ?SEND, 0, 'Not ok'},
                {"atom_latin1", ?SEND, 0, 'ünïcode'},
                {"atom_wide", ?SEND, 0, list_to_atom([16#1F600])},
                {"string", ?SEND, 0, "line\n\ttab"},
                {"iolist", ?SEND, 0, [<<"o">>, [$k], "!"]},
                {"improper", ?SEND, 0, [1, 2 | 3]},
                {"nil", ?SEND, 0, []},
                {"zero_byte", ?SEND, 0, [$o, 0, $k]},
                {"wide_char", ?SEND, 0, [1000]},
                {"map", ?SEND, 0, #{k => v, 1 => [a, "b"]}},
                {"floats", ?SEND, 0, {1.5, -0.0, 1.0e300}},
                {"integers", ?SEND, 0, {0, -1, 255, 256, -(1 bsl 31), 1 bsl 31}},
                {"bigs", ?SEND, 0, {1 bsl 64, -(1 bsl 200)}},
                {"pid_ref_port", ?SEND, 0, {Pid, make_ref(), hd(erlang:ports())}},
                {"funs", ?SEND, 0, {fun() -> X end, fun lists:map/2}},
                {"binaries", ?SEND, 0, {<<1, 2, 3>>, <<>>, <<1:3>>, binary:copy(<<"x">>, 40)}},
                {"nested", ?SEND, 0, {{}, {a, {b, [c | d]}}, [[[]]]}},
                {"deep_list", ?SEND, 0, deep_list(3000)},
                {"deep_tuple", ?SEND, 0, deep_tuple(10000)},
                {"deep_map", ?SEND, 0, deep_map(500)},
                {"exit_reason", ?EXIT, 0, {no_version, {shutdown, "why"}}},
                {"exit_versioned", ?EXIT, 0, killed},
                {"link", ?LINK, 0, none},
                %% a list header of no elements whose tail is 874: not a text
                {"empty_list_header_tail", ?SEND, 0, {raw, <<131, $l, 0:32, $b, 874:32>>}}]},
     {"call_expect", [{"ok", ?SEND, 0, {rex, ok}},
                      {"ok_string", ?SEND, 0, {rex, "ok"}},
                      {"ok_iolist", ?SEND, 0, {rex, [<<"o">>, [$k]]}},
                      {"empty", ?SEND, 0, {rex, []}},
                      {"error", ?SEND, 0, {rex, error}},
                      {"badrpc", ?SEND, 0, {rex, {badrpc, nodedown}}},
                      {"integer", ?SEND, 0, {rex, 42}},
                      {"binary", ?SEND, 0, {rex, <<"ok">>}},
                      {"wide_char", ?SEND, 0, {rex, [1000]}},
                      {"zero_byte", ?SEND, 0, {rex, [$o, 0, $k]}},
                      {"atom_in_list", ?SEND, 0, {rex, [ok]}},
                      {"deep_tuple", ?SEND, 0, {rex, deep_tuple(10000)}},
                      {"deep_list", ?SEND, 0, {rex, deep_list(4000)}},
                      {"not_a_pair", ?SEND, 0, ok},
                      {"exit", ?EXIT, 0, {no_version, noconnection}}]},
     {"send_file", [{"reply", ?SEND, 0, {rex, {"handle", Pid}}},
                    {"reply_empty", ?SEND, 0, {rex, {[], Pid}}},
                    {"reply_badrpc", ?SEND, 0, {rex, {badrpc, nodedown}}},
                    {"reply_no_pid", ?SEND, 0, {rex, {"handle", not_a_pid}}},
                    {"reply_deep", ?SEND, 0, {rex, {deep_list(3000), Pid}}},
                    {"reply_link", ?LINK, 0, none},
                    {"ack", ?SEND, 1, ok},
                    {"ack_tuple", ?SEND, 1, {ok}},
                    {"ack_exit", ?EXIT, 1, {no_version, normal}},
                    {"eof_exit", ?EXIT, 2, {no_version, normal}},
                    {"eof_exit_versioned", ?EXIT, 2, normal},
                    {"eof_exit2", ?EXIT2, 2, {no_version, normal}},
                    {"eof_killed", ?EXIT, 2, {no_version, killed}},
                    {"eof_ack", ?SEND, 2, ok}]},
     {"receive_stream", [{"announce", ?SEND, 0, {rex, Pid}},
                         {"announce_long", ?SEND, 0, {anything, Pid, more}},
                         {"announce_error", ?SEND, 0, {rex, {badrpc, nodedown}}},
                         {"early_chunk", ?SEND, 0, <<"early">>},
                         {"early_done", ?SEND, 0, done},
                         {"chunk", ?SEND, 1, <<"a line\n">>},
                         {"chunk_empty", ?SEND, 1, <<>>},
                         {"done", ?SEND, 1, done},
                         {"exit_atom", ?SEND, 1, exit},
                         {"doner", ?SEND, 1, doner},
                         {"announce_again", ?SEND, 1, {rex, Pid}},
                         {"announce_deep", ?SEND, 1, {deep_tuple(10000), Pid}},
                         {"link", ?LINK, 1, none},
                         {"reg_send", ?REG_SEND, 1, <<"x">>},
                         {"exit2", ?EXIT2, 1, {no_version, normal}},
                         {"exit", ?EXIT, 1, {no_version, noconnection}}]},
     {"mapadm", [{"series_text", ?SEND, 0, "Table types:"},
                 {"series_iolist", ?SEND, 0, [<<"a">>, "b", [[$c]]]},
                 {"series_end", ?SEND, 0, done},
                 {"series_wide", ?SEND, 0, [1000]},
                 {"series_tuple", ?SEND, 0, {x}},
                 {"series_link", ?LINK, 0, none},
                 {"series_exit", ?EXIT, 0, {no_version, normal}},
                 {"dump_row", ?SEND, 1, <<"k1\tv1">>},
                 {"dump_empty", ?SEND, 1, <<>>},
                 {"dump_bits", ?SEND, 1, <<1:3>>},
                 {"dump_end", ?SEND, 1, done},
                 {"dump_error", ?SEND, 1, {error, "no such table"}},
                 {"dump_error_term", ?SEND, 1, {error, 42}},
                 {"dump_other", ?SEND, 1, {other, x}},
                 {"prefixed_ok", ?SEND, 2, {rex, ok}},
                 {"prefixed_busy", ?SEND, 2, {rex, "busy"}},
                 {"prefixed_error", ?SEND, 2, {rex, {error, 1}}}]},
     {"recview", [{"logs", ?SEND, 0, {rex, "traffic: session_id\nevent:\n"}},
                  {"logs_none", ?SEND, 0, {rex, []}},
                  {"logs_badrpc", ?SEND, 0, {rex, {badrpc, nodedown}}},
                  {"logs_not_text", ?SEND, 0, {rex, [<<"x">>, 1000]}},
                  {"spec", ?SEND, 1, {rex, {ok, {spec, 1, "re"}}}},
                  {"spec_extra", ?SEND, 1, {rex, {ok, spec, extra}}},
                  {"spec_refused", ?SEND, 1, {rex, "Bad date"}},
                  {"spec_error", ?SEND, 1, {rex, {error, bad}}},
                  {"spec_missing", ?SEND, 1, {rex, {ok}}},
                  {"spec_deep", ?SEND, 1, {rex, {ok, deep_tuple(10000)}}}]},
     {"cfgpush", [{"master_self", ?SEND, 0, {rex, 'alpha@host'}},
                  {"master_other", ?SEND, 0, {rex, 'beta@host'}},
                  {"master_undefined", ?SEND, 0, {rex, undefined}},
                  {"master_string", ?SEND, 0, {rex, "alpha@host"}},
                  {"master_badrpc", ?SEND, 0, {rex, {badrpc, nodedown}}}]}].
