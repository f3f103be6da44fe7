%% SPDX-License-Identifier: Apache-2.0
%% The reference node's services as an application, so that they have a
%% supervisor and the node's own tools (application:which_applications/0,
%% observer) show them.
-module(refnode_app).
-behaviour(application).
-export([start/2, stop/1]).

start(_Type, _Args) ->
    Journal = refnode_journal:settle_path(),
    _ = filelib:ensure_dir(Journal),
    _ = refnode_journal:add_handler(),
    refnode_journal:note("reference node services starting (OTP ~s); journal ~ts",
                         [erlang:system_info(otp_release), Journal]),
    refnode_sup:start_link().

stop(_State) ->
    refnode_journal:note("reference node services stopped", []),
    refnode_journal:remove_handler().
