/*
 * Fills the dispatcher with the application's commands. Single commands are bound here by name to
 * their function, while groups such as games and settings add their own. Bridge::handle asks the
 * dispatcher whether it knows a key, so an admitted application command missing from it is
 * answered as not found.
 */
#include "shell/command_table.hpp"

#include "editor/component_commands.hpp"
#include "library/downloads/commands.hpp"
#include "library/games_commands.hpp"
#include "shell/auth/sign_in.hpp"
#include "shell/played/played.hpp"
#include "shell/settings_commands.hpp"
#include "shell/played/played.hpp"
#include "shell/startup.hpp"
#include "shell/updates/updater.hpp"

namespace zephrin_desktop {

void register_app_commands(dispatch::Dispatcher& d) {
  d.add("app_info", app_info);
  d.add("window_fullscreen", window_fullscreen);
  games::add_commands(d);
  settings::add_commands(d);
  played::add_commands(d);
  d.add("sign_in", auth::sign_in_command);
  played::add_commands(d);
  components::add_commands(d);
  downloads::add_commands(d);
  d.add("update_check", updates::update_check);
  d.add_pending("update_install", updates::update_install);
}

}  // namespace zephrin_desktop
