/*
 * Fills the dispatcher's table at start-up, partly here and partly through each feature's own
 * add_commands; the kind of registration decides how a command answers and whether its task may
 * wait.
 */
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
  d.add_short("app_info", app_info);
  d.add_short("window_fullscreen", window_fullscreen);
  games::add_commands(d);
  settings::add_commands(d);
  played::add_commands(d);
  // The browser's return is waited for; the code's exchange is not.
  d.add_later("sign_in", auth::sign_in_command, true);
  components::add_commands(d);
  downloads::add_commands(d);
  d.add_later("update_check", updates::update_check);
  // The install may end without an answer, in which case the dispatcher keeps the reply.
  d.add_pending_later("update_install", updates::update_install);
}

}  // namespace zephrin_desktop
