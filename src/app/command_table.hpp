#pragma once
#include "commands/dispatcher.hpp"

namespace zephrin_desktop {

// The application's commands whose bodies exist in this build, by name.
void register_app_commands(dispatch::Dispatcher& dispatcher);

}  // namespace zephrin_desktop
