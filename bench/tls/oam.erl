%% SPDX-License-Identifier: Apache-2.0
%% The node side of bench/tls/startup.sh: recview -l's one call.
-module(oam).
-export([list_logs/0]).

list_logs() -> "traffic\nevent\n".
