#pragma once
// The commands of the game registry.
#include "core/json.hpp"
#include "core/result.hpp"

namespace platform {
class App;
}
namespace dispatch {
class Dispatcher;
class Args;
}  // namespace dispatch

namespace games {

// games_installed: every installed game with its waiting version and size.
core::Result<core::Json> games_installed(platform::App& app, const dispatch::Args& args);

// Registers the registry's commands with the dispatcher.
void add_commands(dispatch::Dispatcher& dispatcher);

}  // namespace games
