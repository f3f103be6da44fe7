%% SPDX-License-Identifier: Apache-2.0
%% The reference node's table loading interface for mapadm: file uploads that
%% initialise or update a lookup table. The tables live in refnode_map.
-module(mapadm).
-export([check_recv/0, receive_file_init/3, handle_received_file/4, handle_received_file/5]).

-import(refnode, [serve/4]).

%% ok when this node can take a data file now, else a text saying why not.
check_recv() ->
    serve(?MODULE, check_recv, [], fun refnode_map:check_recv/0).

%% Starts a receiver linked to Self that writes the upload to a temporary
%% file; {Handle, Receiver}, the handle being the file's path.
receive_file_init(Self, TabName, Mode) ->
    serve(?MODULE, receive_file_init, [Self, TabName, Mode],
          fun() -> refnode_map:receive_file_init(Self, TabName, Mode) end).

%% Initialises the table named in the uploaded data file (TabName is '').
handle_received_file(Handle, Self, TabName, Mode) ->
    serve(?MODULE, handle_received_file, [Handle, Self, TabName, Mode],
          fun() when Mode =:= initialize ->
                  refnode_map:handle_received_file(Handle, Self, TabName, initialize, 0);
             () ->
                  refnode:format("Bad mode: ~p", [Mode])
          end).

%% Updates TabName from the uploaded text file; IgnoreErrors 1 skips bad lines.
handle_received_file(IgnoreErrors, Handle, Self, TabName, Mode) ->
    serve(?MODULE, handle_received_file, [IgnoreErrors, Handle, Self, TabName, Mode],
          fun() when Mode =:= update, (IgnoreErrors =:= 0 orelse IgnoreErrors =:= 1) ->
                  refnode_map:handle_received_file(Handle, Self, TabName, update, IgnoreErrors);
             () ->
                  refnode:format("Bad arguments: ~p", [{IgnoreErrors, Mode}])
          end).
