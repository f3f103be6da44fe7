%% SPDX-License-Identifier: Apache-2.0
%% Benchmark node side: every oam call answers ok at once.
-module(oam).
-export(['$handle_undefined_function'/2]).

'$handle_undefined_function'(_Function, _Args) -> ok.
