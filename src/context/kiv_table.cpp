// The editor plugin "kiv": one allow and one deny permission per command, no
// default set. The launcher window gets four commands, the editor windows
// five; `new_game` is granted to no window.
#include "context/acl_tables.hpp"

namespace context {

void add_kiv_table(ManifestMap& manifests, GrantPlan& plan) {
  manifests.emplace("kiv", rule_manifest({
                               "forget",
                               "job_finished",
                               "job_progress",
                               "new_game",
                               "open_game",
                               "open_recent",
                               "recent",
                               "reveal_output",
                               "secret_delete",
                               "secret_set",
                           }));

  plan.grant_all("plugin:kiv|", {"forget", "open_game", "open_recent", "recent"}, Group::KivLauncher);
  plan.grant_all("plugin:kiv|", {"job_finished", "job_progress", "reveal_output", "secret_delete", "secret_set"},
                 Group::Game);
}

}  // namespace context
