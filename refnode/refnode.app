%% SPDX-License-Identifier: Apache-2.0
%% The reference node's services: started with the node (-s refnode) or by the
%% first call a tool makes.
{application, refnode,
 [{description, "Reference cluster node"},
  {vsn, "1"},
  {modules, [refnode, refnode_app, refnode_sup, refnode_journal, hook, mapadm, oam,
             refnode_config, refnode_log, refnode_log_sender, refnode_map, refnode_upload]},
  {registered, [refnode_sup, refnode_receivers, refnode_requests, refnode_senders, hook,
                refnode_upload, refnode_log_owner]},
  {applications, [kernel, stdlib]},
  {mod, {refnode_app, []}},
  {env, []}]}.
