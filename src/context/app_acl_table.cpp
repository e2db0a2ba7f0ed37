// The application's own commands: one allow and one deny permission each, and
// which window may call them. `game_running`, `games_downloads` and
// `game_cancel` are answered by the dispatcher but deliberately have neither a
// permission nor a grant: no page may call them.
#include "context/acl_tables.hpp"

namespace context {

void add_app_acl_table(ManifestMap& manifests, GrantPlan& plan) {
  manifests.emplace("__app-acl__", rule_manifest({
                                       "app_info",
                                       "app_settings_open",
                                       "component_install",
                                       "component_remove",
                                       "component_status",
                                       "game_install",
                                       "game_remove",
                                       "games_folder_open",
                                       "games_installed",
                                       "kiv_open",
                                       "played_clear",
                                       "sign_in",
                                       "startup_get",
                                       "startup_set",
                                       "storage_info",
                                       "update_check",
                                       "update_install",
                                       "window_fullscreen",
                                   }));

  //              command               main window      settings window
  struct Row {
    const char* command;
    bool main;
    bool settings;
  };
  static const Row rows[] = {
      {"app_info", true, true},
      {"app_settings_open", true, false},
      {"component_install", true, false},
      {"component_remove", true, false},
      {"component_status", true, false},
      {"game_install", true, false},
      {"game_remove", true, true},
      {"games_folder_open", false, true},
      {"games_installed", true, true},
      {"kiv_open", true, false},
      {"played_clear", false, true},
      {"sign_in", true, false},
      {"startup_get", false, true},
      {"startup_set", false, true},
      {"storage_info", false, true},
      {"update_check", true, true},
      {"update_install", true, true},
      {"window_fullscreen", true, false},
  };
  for (const Row& r : rows) {
    if (r.main) plan.grant(r.command, Group::Main);
    if (r.settings) plan.grant(r.command, Group::AppSettings);
  }
}

}  // namespace context
