%% The node's logs: listing, search specs and streaming to a tool.
-module(refnode_log).
-export([list_logs/0, mk_log_search/4, get_log/5]).

list_logs() -> [].
mk_log_search(_Begin, _End, _RegExp, _Filters) -> "not available".
get_log(_Self, _LogType, _Follow, _View, _Spec) -> "not available".
