%% Configuration upload and loading through the cluster's master node.
-module(refnode_config).
-export([get_load_node/0, load_distribute_init/3, load/1]).

get_load_node() -> undefined.
load_distribute_init(_Self, _File, _Tmp) -> "not available".
load(_Configs) -> "not available".
