#include "shell/command_table.hpp"

#include "library/games_commands.hpp"
#include "shell/startup.hpp"

namespace zephrin_desktop {

void register_app_commands(dispatch::Dispatcher& d) {
  d.add("app_info", app_info);
  d.add("window_fullscreen", window_fullscreen);
  games::add_commands(d);
}

}  // namespace zephrin_desktop
