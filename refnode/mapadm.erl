%% The reference node's table loading interface for mapadm: file uploads that
%% initialise or update a lookup table. The tables live in refnode_map.
-module(mapadm).
-export([check_recv/0, receive_file_init/3, handle_received_file/4, handle_received_file/5]).

%% ok when this node can take a data file now, else a text saying why not.
check_recv() -> refnode_map:check_recv().

%% Starts a receiver linked to Self that writes the upload to a temporary
%% file; {Handle, Receiver}, the handle being the file's path.
receive_file_init(Self, TabName, Mode) -> refnode_map:receive_file_init(Self, TabName, Mode).

%% Initialises the table named in the uploaded data file (TabName is '').
handle_received_file(Handle, Self, TabName, initialize) ->
    refnode_map:handle_received_file(Handle, Self, TabName, initialize, 0);
handle_received_file(_Handle, _Self, _TabName, Mode) ->
    refnode:format("Bad mode: ~p", [Mode]).

%% Updates TabName from the uploaded text file; IgnoreErrors 1 skips bad lines.
handle_received_file(IgnoreErrors, Handle, Self, TabName, update) when IgnoreErrors =:= 0;
                                                                      IgnoreErrors =:= 1 ->
    refnode_map:handle_received_file(Handle, Self, TabName, update, IgnoreErrors);
handle_received_file(IgnoreErrors, _Handle, _Self, _TabName, Mode) ->
    refnode:format("Bad arguments: ~p", [{IgnoreErrors, Mode}]).
