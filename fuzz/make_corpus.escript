#!/usr/bin/env escript
%% SPDX-License-Identifier: Apache-2.0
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
    Files = [{Target, Name, Bytes} || {Target, List} <- files() ++ tls_files(), {Name, Bytes} <- List],
    [write_file(Dir, File) || File <- Files],
    io:format("~b seeds under ~s~n", [length(Seeds) + length(Files), Dir]).

write_file(Dir, {Target, Name, Bytes}) ->
    File = filename:join([Dir, Target, Name]),
    ok = filelib:ensure_dir(File),
    ok = file:write_file(File, Bytes).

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

%% The encodings older nodes send, which term_to_binary no longer makes, in a
%% large tuple: float as text, pid, port, reference, and the large forms.
old_forms() ->
    Float = <<"1.50000000000000000000e+00">>,
    A = <<100, 1:16, $a>>,
    <<131, 105, 8:32,
      99, Float/binary, 0:((31 - byte_size(Float)) * 8),
      103, A/binary, 1:32, 2:32, 0,
      102, A/binary, 1:32, 0,
      120, A/binary, 1:64, 1:32,
      101, A/binary, 1:32, 0,
      114, 2:16, A/binary, 0, 1:32, 2:32,
      111, 1:32, 0, 5,
      115, 1, $b>>.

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
                {"empty_list_header_tail", ?SEND, 0, {raw, <<131, $l, 0:32, $b, 874:32>>}},
                {"old_forms", ?SEND, 0, {raw, old_forms()}},
                {"reference_too_long", ?SEND, 0, {raw, <<131, 114, 6:16, 100, 1:16, $a, 0, 0:(6 * 32)>>}}]},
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

%% ---- Seeds that are whole files: the node's scripts, cookies, argument vectors ----

%% A node script (fuzz/fuzzed_node.h): records of a tag, a 2-byte length, the bytes.
rec(Tag, Bytes) -> <<Tag, (byte_size(Bytes)):16, Bytes/binary>>.
right() -> rec($a, <<>>).
handshake() -> [right(), right(), right()].
status(Text) -> rec($r, <<(length(Text) + 1):16, $s, (list_to_binary(Text))/binary>>).
control(Control) -> rec($m, term_to_binary(Control)).
message(Control, Msg) -> rec($m, <<(term_to_binary(Control))/binary, (term_to_binary(Msg))/binary>>).
send(Msg) -> message({2, '', self()}, Msg).
reg_send(Msg) -> message({6, self(), '', hook}, Msg).
link() -> control({1, self(), self()}).
exit_signal(Reason) -> control({3, self(), self(), Reason}).
large(Size) -> rec($M, <<Size:24, (term_to_binary({2, '', self()}))/binary>>).
tick() -> right().

%% Run (the tool's run in node_fuzz.cc), options (bit 0: no port mapper;
%% bits 1-2: the file: none, empty, small, larger than a chunk; bit 3: the
%% run's flag; bit 4: -v; bit 5: ERL_DIST_PORT names no port; bit 6: the file
%% is a directory), then the script.
-define(NO_MAPPER, 1).
-define(EMPTY, 2).
-define(SMALL, 4).
-define(LARGE, 6).
-define(FLAG, 8).
-define(V, 16).
-define(DIRECTORY, 64).
node(Run, Options, Records) -> iolist_to_binary([Run, Options, Records]).
up(Run, Options, Records) ->
    Mapper = case Options band ?NO_MAPPER of 1 -> []; 0 -> [right()] end,
    node(Run, Options, [Mapper, handshake(), Records]).

%% An upload: the receiver's link and the call's reply, an ack per chunk, its exit after eof.
upload(Chunks) -> [link(), send({rex, {"handle", self()}}), [send(ok) || _ <- lists:seq(1, Chunks)],
                   exit_signal(normal)].

%% A packet cut after Size bytes of its body, its length saying so.
cut_packet(Body, Size) -> <<Size:32, (binary:part(Body, 0, Size))/binary>>.

files() ->
    Ok = send({rex, ok}),
    Token = {0, 1, 2, self(), 3},  % a sequential trace token: {Flags, Label, Serial, From, Prev}
    Send = <<$p, (term_to_binary({2, '', self()}))/binary>>,
    Args = fun(Choice, List) -> iolist_to_binary([Choice, lists:join(<<0>>, List)]) end,
    [{"cookie",
      [{"cookie", <<0, "secret\n">>},
       {"cookie_no_newline", <<0, "secret">>},
       {"cookie_empty", <<0>>},
       {"cookie_newlines", <<0, "a\nb\n\n">>},
       {"cookie_zero_byte", <<0, "ab", 0, "cd">>},
       {"cookie_long", <<0, (binary:copy(<<"c">>, 1030))/binary>>},
       {"cookie_directory", <<1>>},
       {"cookie_fifo", <<2>>},
       {"cookie_missing", <<3>>},
       {"cookie_home_too_long", <<4, "secret">>},
       {"cookie_named", <<8, "secret\n">>},
       {"cookie_named_home_too_long", <<12, "secret">>},
       {"cookie_named_missing", <<11>>},
       {"cookie_open_to_others", <<16, "secret\n">>},
       {"cookie_blank_end", <<0, "secret\r ">>},
       {"cookie_newline_end", <<0, "secret\n\n">>},
       {"cookie_carriage_return_end", <<0, "secret\r">>}]},
     {"options",
      [{"mapadm", Args(0, ["-v", "-e", "tab", "node"])},
       {"mapadm_grouped", Args(0, ["-vIu", "file", "tab", "node"])},
       {"recview", Args(1, ["-lfv", "-b2000-04-01", "-i", "k=v", "-t", "traffic", "node"])},
       {"recview_missing_argument", Args(129, ["-t"])},
       {"cfgpush_unknown", Args(130, ["-x", "node"])},
       {"nodejoin_end_of_options", Args(3, ["-i", "--", "-f"])},
       {"lone_dash", Args(128, ["-", "node"])},
       {"lone_dash_option", Args(4, ["-", "-b"])},
       {"colon_missing_argument", Args(4, ["-a"])},
       {"colon_not_an_option", Args(132, ["-:"])},
       {"no_arguments", <<0>>}]},
     {"node",
      [{"mapadm_initialize", up(0, ?SMALL, [Ok, upload(1), Ok])},
       {"mapadm_initialize_mapper_v", up(0, ?SMALL bor ?V, [Ok, upload(1), tick(), send({rex, "busy"})])},
       {"mapadm_initialize_large", up(0, ?NO_MAPPER bor ?LARGE, [Ok, upload(2), Ok])},
       {"mapadm_initialize_empty", up(0, ?NO_MAPPER bor ?EMPTY, [Ok, upload(0), Ok])},
       {"mapadm_initialize_no_file", up(0, ?NO_MAPPER, [Ok, Ok])},
       {"mapadm_initialize_directory", up(0, ?NO_MAPPER bor ?DIRECTORY, [Ok, Ok])},
       {"mapadm_initialize_refused", up(0, ?NO_MAPPER bor ?SMALL, [send({rex, {error, busy}})])},
       {"mapadm_upload_bad_handle", up(1, ?NO_MAPPER bor ?SMALL, [link(), send({rex, {42, self()}}), send(ok),
                                                                   exit_signal(normal)])},
       {"mapadm_upload_killed", up(1, ?NO_MAPPER bor ?SMALL, [link(), send({rex, {"h", self()}}), send(ok),
                                                              exit_signal(killed)])},
       {"mapadm_update", up(1, ?NO_MAPPER bor ?SMALL bor ?FLAG, [upload(1), Ok])},
       {"mapadm_lookup", up(2, ?NO_MAPPER, [tick(), send({rex, ["value", <<"s">>]})])},
       {"mapadm_lookup_error", up(2, ?NO_MAPPER, [send({rex, {error, nokey}})])},
       {"mapadm_lookup_closed", up(2, ?NO_MAPPER, [rec($c, <<>>)])},
       {"mapadm_clear_cache", up(3, ?NO_MAPPER bor ?V, [Ok])},
       {"mapadm_reopen_badrpc", up(4, ?NO_MAPPER, [send({rex, {badrpc, nodedown}})])},
       {"mapadm_dump", up(5, ?NO_MAPPER, [link(), send(<<"k1\tv1">>), tick(), send(<<"k2\tv2">>), send(done)])},
       {"mapadm_dump_large", up(5, ?NO_MAPPER, [large(20000), large(40000), send(done)])},
       {"mapadm_dump_error", up(5, ?NO_MAPPER, [send({error, "no such table"})])},
       {"mapadm_dump_timeout", up(5, ?NO_MAPPER, [send(<<"k">>), rec($t, <<>>)])},
       {"mapadm_status", up(6, ?NO_MAPPER, [send("Table types:"), reg_send("x"), send(done)])},
       {"mapadm_help_exit", up(6, ?NO_MAPPER bor ?FLAG, [send("a"), exit_signal(normal)])},
       {"recview_list", up(7, ?NO_MAPPER bor ?V, [send({rex, "traffic: session_id\n"})])},
       {"recview_list_none", up(7, ?NO_MAPPER bor ?V, [send({rex, []})])},
       {"recview_get_log", up(8, ?NO_MAPPER, [send({rex, {ok, {spec, 1}}}), send({rex, self()}),
                                              send(<<"line\n">>), large(200000), tick(), send(done)])},
       {"recview_get_log_follow", up(8, ?NO_MAPPER bor ?FLAG, [send({rex, {ok, spec}}), send({rex, self()}),
                                                               send(<<"a">>), exit_signal(noconnection)])},
       {"recview_get_log_refused", up(8, ?NO_MAPPER, [send({rex, {ok, spec}}), send({rex, "Bad date"})])},
       {"recview_get_log_crash", up(8, ?NO_MAPPER, [send({rex, {ok, spec}}), send({rex, self()}), send(exit)])},
       {"recview_get_log_too_large", up(8, ?NO_MAPPER, [send({rex, {ok, spec}}), send({rex, self()}),
                                                        large(270000)])},
       {"recview_spec_refused", up(8, ?NO_MAPPER, [send({rex, "Bad date"})])},
       {"cfgpush_master", up(9, ?NO_MAPPER bor ?SMALL, [send({rex, 'alpha@127.0.0.1'}), upload(1), Ok])},
       {"cfgpush_other_master", up(9, ?SMALL, [send({rex, 'beta@127.0.0.1'}), right(), handshake(), upload(1),
                                               send({rex, "ok"})])},
       {"cfgpush_master_escaped", up(9, ?NO_MAPPER bor ?V, [send({rex, 'beta\n@host'})])},
       {"cfgpush_master_control", up(9, ?V, [send({rex, list_to_atom("be\ta\e[2J@127.0.0.1")}), rec($r, <<119, 1>>),
                                             right()])},
       {"cfgpush_master_unreachable", up(9, ?NO_MAPPER bor ?V, [send({rex, 'beta@127.0.0.1'}), rec($x, <<>>)])},
       {"cfgpush_no_master", up(9, ?NO_MAPPER, [send({rex, undefined})])},
       {"cfgpush_load_fails", up(9, ?NO_MAPPER bor ?SMALL, [send({rex, 'alpha@127.0.0.1'}), upload(1),
                                                            send({rex, {error, bad}})])},
       {"nodejoin_initialize", up(10, ?NO_MAPPER bor ?V, [Ok, handshake(), Ok, rec($x, <<>>)])},
       {"nodejoin_initialize_keep", up(10, ?NO_MAPPER bor ?FLAG, [send({rex, "ok"})])},
       {"nodejoin_attach", up(11, ?V, [send({rex, "ok"}), right(), handshake(), rec($c, <<>>), right(),
                                       rec($c, <<>>)])},
       {"nodejoin_attach_refused", up(11, ?NO_MAPPER, [send({rex, {error, already}})])},
       {"mapadm_upload_no_link", up(1, ?NO_MAPPER bor ?SMALL, [send({rex, {"h", self()}})])},
       {"mapadm_upload_no_reply", up(1, ?NO_MAPPER bor ?SMALL, [link(), rec($c, <<>>)])},
       {"mapadm_upload_no_ack", up(1, ?NO_MAPPER bor ?SMALL, [link(), send({rex, {"h", self()}}), rec($c, <<>>)])},
       {"mapadm_lookup_not_a_term", up(2, ?NO_MAPPER, [rec($m, <<(term_to_binary({2, '', self()}))/binary,
                                                                  131, 107, 0, 9, "ok">>)])},
       {"recview_get_log_link", up(8, ?NO_MAPPER, [send({rex, {ok, spec}}), link(), send({rex, self()}),
                                                   send(<<"a">>), send(done)])},
       {"identity", node(12, ?SMALL, [])},
       {"dist_port_not_a_port", node(2, ?NO_MAPPER bor ?V bor 32, [])},
       %% The connection set-up, step by step, and how each step fails.
       {"mapper_refused", node(2, ?V, [rec($x, <<>>)])},
       {"mapper_silent", node(2, ?V, [rec($t, <<>>)])},
       {"mapper_reset", node(2, ?V, [rec($R, <<>>)])},
       {"mapper_garbage", node(2, ?V, [rec($r, <<1, 2, 3>>)])},
       {"mapper_short", node(2, ?V, [rec($r, <<119, 0, 1>>)])},
       {"mapper_old_node", node(2, ?V, [rec($r, <<119, 0, 1, 2, 77, 0, 5:16, 5:16>>)])},
       {"mapper_no_name", node(2, ?V, [rec($r, <<119, 1>>), right()])},
       {"mapper_no_name_none", node(2, ?V, [rec($r, <<119, 1>>), rec($r, <<0, 0, 17, 17>>)])},
       {"mapper_no_name_silent", node(2, ?V, [rec($r, <<119, 1>>), rec($x, <<>>)])},
       {"mapper_other_port", node(2, ?V, [rec($r, <<119, 0, 1, 2, 77, 0, 6:16, 6:16>>)])},
       {"mapper_port_zero", node(2, ?V, [rec($r, <<119, 0, 0:16, 77, 0, 6:16, 6:16>>)])},
       {"mapper_no_name_short", node(2, ?V, [rec($r, <<119, 1>>), rec($r, <<0, 0>>)])},
       {"mapper_no_name_unended", node(2, ?V, [rec($r, <<119, 1>>), rec($r, <<0, 0, 17, 17, "name alpha">>)])},
       {"tcp_refused", node(2, ?NO_MAPPER bor ?V, [rec($x, <<>>)])},
       {"handshake_closed", node(2, ?NO_MAPPER bor ?V, [rec($c, <<>>)])},
       {"handshake_silent", node(2, ?NO_MAPPER bor ?V, [rec($t, <<>>)])},
       {"handshake_silent_later", node(2, ?NO_MAPPER bor ?V, [right(), rec($t, <<>>)])},
       {"handshake_tls", node(2, ?NO_MAPPER bor ?V, [rec($r, <<16#15, 3, 3, 0, 2, 2, 40>>)])},
       {"handshake_nok", node(2, ?NO_MAPPER bor ?V, [status("nok")])},
       {"handshake_not_allowed", node(2, ?NO_MAPPER bor ?V, [status("not_allowed")])},
       {"handshake_alive", node(2, ?NO_MAPPER bor ?V, [status("alive"), status("alive"), status("alive")])},
       {"handshake_alive_then_ok", node(2, ?NO_MAPPER, [status("alive"), handshake(), send({rex, "v"})])},
       {"handshake_ok_closed", node(2, ?NO_MAPPER bor ?V, [status("ok"), rec($c, <<>>)])},
       {"handshake_bad_digest", node(2, ?NO_MAPPER bor ?V, [right(), right(), rec($r, <<17:16, $a, 0:128>>)])},
       {"handshake_reset", node(2, ?NO_MAPPER bor ?V, [right(), rec($R, <<>>)])},
       {"call_timeout", up(10, ?NO_MAPPER, [tick(), rec($t, <<>>)])},
       {"call_reset", up(10, ?NO_MAPPER, [rec($R, <<>>)])},
       {"call_garbage", up(10, ?NO_MAPPER, [rec($r, <<0, 0, 0, 3, $p, 131, 0>>)])},
       %% Packets, lengths and handshakes no node sends: the framing layer refuses them.
       {"packet_length_2_31", up(7, ?NO_MAPPER bor ?V, [rec($r, <<16#80000000:32, 0:(8 * 8192)>>)])},
       {"packet_over_bound", up(7, ?NO_MAPPER, [rec($r, <<(262144 + 2049):32, 0:(8 * 4096)>>)])},
       {"packet_pid_cut", up(7, ?NO_MAPPER bor ?V, [rec($r, cut_packet(Send, byte_size(Send) - 6))])},
       {"packet_truncated_after_long",
        up(5, ?NO_MAPPER, [send(binary:copy(<<"r">>, 3000)), rec($r, cut_packet(Send, 9))])},
       {"packet_no_pass_through", up(2, ?NO_MAPPER, [rec($r, <<0, 0, 0, 2, 131, 106>>)])},
       {"packet_wrong_types", up(2, ?NO_MAPPER, [message({2, '', hook}, {rex, ok})])},
       {"packet_unknown_kind", up(2, ?NO_MAPPER, [control({5})])},
       {"packet_unlink_id", up(6, ?NO_MAPPER, [control({35, 1, self(), self()}), send({rex, "v"})])},
       {"packet_no_message", up(2, ?NO_MAPPER, [control({2, '', self()})])},
       {"packet_no_version", up(2, ?NO_MAPPER, [rec($r, <<0, 0, 0, 3, $p, 0, 0>>)])},
       {"packet_control_not_a_tuple", up(2, ?NO_MAPPER, [control(ok)])},
       {"packet_control_arity", up(2, ?NO_MAPPER, [message({2, '', self(), extra}, {rex, ok})])},
       {"packet_atom_wanted", up(2, ?NO_MAPPER, [message({2, 1, self()}, {rex, ok})])},
       {"packet_integer_wanted", up(6, ?NO_MAPPER, [control({35, a, self(), self()})])},
       {"packet_token_past_window", up(6, ?NO_MAPPER, [control({13, self(), self(), {0, 1 bsl 24000, 2, self(), 3},
                                                                         normal})])},
       {"packet_trace_tokens", up(6, ?NO_MAPPER, [message({12, '', self(), Token}, "a"),
                                                  message({16, self(), '', hook, Token}, "b"),
                                                  control({13, self(), self(), Token, normal})])},
       {"packet_trace_token_wanted", up(6, ?NO_MAPPER, [message({12, '', self(), token}, "a")])},
       {"handshake_old_challenge", node(2, ?NO_MAPPER bor ?V,
                                        [right(), rec($r, <<18:16, $n, 5:16, 16#0007df9d:32, 1:32, "alpha@x">>)])},
       {"handshake_short_challenge", node(2, ?NO_MAPPER bor ?V, [right(), rec($r, <<12:16, $N, 0:88>>)])},
       {"handshake_challenge_untagged", node(2, ?NO_MAPPER bor ?V, [right(), rec($r, <<19:16, $X, 0:144>>)])},
       {"handshake_empty_status", node(2, ?NO_MAPPER bor ?V, [rec($r, <<0, 0>>)])},
       {"handshake_empty_challenge", node(2, ?NO_MAPPER bor ?V, [right(), rec($r, <<0, 0>>)])},
       {"handshake_name_past", node(2, ?NO_MAPPER bor ?V,
                                    [right(), rec($r, <<26:16, $N, 16#0707df9d:64, 1:32, 1:32, 200:16, "alpha@x">>)])},
       {"handshake_long_ack", node(2, ?NO_MAPPER bor ?V, [right(), right(), rec($r, <<18:16, $a, 0:136>>)])}]}].

%% The TLS module's connections (tls_fuzz.cc): the tools' settings (one of
%% its optfiles), the node's side (its certificate, its answer to the
%% handshake, TLS 1.2 only), the alert it answers with, then the steps of the
%% node and the tools.
-define(TLS_MUTUAL, 0).
-define(TLS_CRL, 1).
-define(TLS_LEGACY_KEY, 2).
-define(TLS_NO_CERT, 3).
-define(TLS_VERIFY_NONE, 4).
-define(TLS_WRONG_PASSWORD, 5).
-define(TLS_NO_CACERTFILE, 6).
-define(TLS_CRL_BEST_EFFORT, 7).
-define(NODE_WRONG_HOST, 1).
-define(NODE_EXPIRED, 2).
-define(NODE_OTHER_CA, 3).
-define(NODE_REVOKED, 4).
-define(NODE_ALERT, 8).
-define(NODE_RAW, 16).
-define(NODE_REFUSES_TOOLS, 24).
-define(NODE_TLS12, 32).
-define(TMO_ZERO, 16#40).
-define(REFUSED_COUNT, 16#80).
-define(PADDED, 16#80).

tls_files() ->
    Hello = <<0, 0, 0, 20, $N, 0:16, 0:32, 0:32, 0:32, 0:16, "c1@host">>,
    Data = [tls_write(<<0, 0, 0, 20>>, <<$N, 0:64, "c1@host">>), tls_node(<<"sok">>), tls_read(2),
            tls_read(3), tls_node(Hello), tls_read(4), tls_read(4096), 7, tls_read(10),
            tls_writev(<<0, 0, 0, 17>>, <<$a, 0:128>>), tls_node(binary:copy(<<"x">>, 256)), tls_read(300)],
    Tls = fun(Tools, Node, Steps) -> iolist_to_binary([Tools, Node, 0, Steps]) end,
    [{"tls",
      [{"data", Tls(?TLS_MUTUAL, 0, Data)},
       {"data_tls12", Tls(?TLS_MUTUAL, ?NODE_TLS12, Data)},
       {"data_legacy_key", Tls(?TLS_LEGACY_KEY, 0, Data)},
       {"data_verify_none", Tls(?TLS_VERIFY_NONE, ?NODE_OTHER_CA, Data)},
       {"data_crl", Tls(?TLS_CRL, 0, Data)},
       {"data_crl_best_effort", Tls(?TLS_CRL_BEST_EFFORT, 0, Data)},
       {"revoked", Tls(?TLS_CRL, ?NODE_REVOKED, [])},
       {"no_certificate", Tls(?TLS_NO_CERT, 0, [tls_read(10)])},
       {"no_certificate_tls12", Tls(?TLS_NO_CERT, ?NODE_TLS12, [])},
       {"wrong_password", Tls(?TLS_WRONG_PASSWORD, 0, [])},
       {"no_cacertfile", Tls(?TLS_NO_CACERTFILE, 0, [])},
       {"wrong_host", Tls(?TLS_MUTUAL, ?NODE_WRONG_HOST, [])},
       {"expired", Tls(?TLS_MUTUAL, ?NODE_EXPIRED, [])},
       {"untrusted_ca", Tls(?TLS_MUTUAL, ?NODE_OTHER_CA, [])},
       {"wrong_host_tls12", Tls(?TLS_MUTUAL, ?NODE_WRONG_HOST bor ?NODE_TLS12, [])},
       {"raw_http", Tls(?TLS_MUTUAL, ?NODE_RAW, tls_raw(<<"HTTP/1.0 400 Bad Request\r\n\r\n">>))},
       {"raw_server_hello_cut", Tls(?TLS_MUTUAL, ?NODE_RAW, tls_raw(<<22, 3, 3, 0, 100, 2, 0, 0, 96>>))},
       {"raw_record_overflow", Tls(?TLS_MUTUAL, ?NODE_RAW, tls_raw(<<23, 3, 3, 255, 255>>))},
       {"raw_hang_up", Tls(?TLS_MUTUAL, ?NODE_RAW, tls_raw(<<>>))},
       {"refused_tools", Tls(?TLS_MUTUAL, ?NODE_REFUSES_TOOLS, [tls_read(10), tls_read(10)])},
       {"refused_tools_tls12", Tls(?TLS_MUTUAL, ?NODE_REFUSES_TOOLS bor ?NODE_TLS12, [])},
       {"close_notify", Tls(?TLS_MUTUAL, 0, [tls_node(<<"last">>), 4, tls_read(10), tls_read(10),
                                             tls_write(<<>>, <<"after">>)])},
       {"records_corrupted", Tls(?TLS_MUTUAL, 0, [tls_node(<<"ok">>), 5, 4, 23, 3, 3, 0, 16,
                                                  tls_read(2), tls_read(10), tls_write(<<>>, <<"x">>),
                                                  tls_write(<<>>, <<"y">>)])},
       {"alert_in_records", Tls(?TLS_MUTUAL, ?NODE_TLS12, [5, 6, 21, 3, 3, 0, 2, 2, 20, tls_read(10)])},
       {"hang_up", Tls(?TLS_MUTUAL, 0, [tls_node(<<"x">>), 6, tls_read(1), tls_read(1),
                                        tls_write(<<"y">>, <<"z">>)])},
       {"large_writes", Tls(?TLS_MUTUAL, 0, [tls_write(<<>>, <<>>), tls_writev(<<>>, <<>>),
                                             padded(tls_writev(<<"head">>, <<"body">>)),
                                             padded(tls_write(<<>>, <<"body">>)), tls_read(10)])},
       {"counts", Tls(?TLS_MUTUAL, 0, [7, tls_read(0), 1 bor ?REFUSED_COUNT, 0, 0,
                                       1 bor ?REFUSED_COUNT, 255, 255, 1 bor ?TMO_ZERO, 0, 16])}] ++
      [{"alert_" ++ integer_to_list(A), <<?TLS_MUTUAL, ?NODE_ALERT, A>>}
       || A <- [10, 20, 40, 42, 43, 44, 45, 46, 47, 48, 50, 70, 71, 80, 86, 112, 116, 120, 255]]}].

tls_node(Bytes) -> [0, byte_size(Bytes) - 1, Bytes].
tls_raw(Bytes) -> [byte_size(Bytes), Bytes].
tls_read(N) -> [1, N bsr 8, N band 255].
tls_write(Head, Body) -> [2 bor (byte_size(Head) bsl 3), Head, byte_size(Body), Body].
tls_writev(Head, Body) -> [3 bor (byte_size(Head) bsl 3), Head, byte_size(Body), Body].
padded([Step | Rest]) -> [Step bor ?PADDED | Rest].
