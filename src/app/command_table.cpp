#include "app/command_table.hpp"

#include "account/auth/sign_in.hpp"
#include "account/settings/settings_commands.hpp"
#include "account/updates/updater.hpp"
#include "app/startup.hpp"
#include "editor/component_commands.hpp"
#include "library/downloads/commands.hpp"
#include "library/games_commands.hpp"
#include "library/played.hpp"

namespace zephrin_desktop {

void register_app_commands(dispatch::Dispatcher& d) {
  d.add("app_info", app_info);
  d.add("window_fullscreen", window_fullscreen);
  games::add_commands(d);
  settings::add_commands(d);
  played::add_commands(d);
  d.add("sign_in", auth::sign_in_command);
  components::add_commands(d);
  downloads::add_commands(d);
  d.add("update_check", updates::update_check);
  d.add_pending("update_install", updates::update_install);
}

}  // namespace zephrin_desktop
