/*
 * Answers with the registry's list, or with an empty array when the app holds no registry.
 */
#include "library/games.hpp"
#include "library/games_commands.hpp"
#include "platform/app.hpp"

namespace games {

core::Result<core::Json> games_installed(platform::App& app, const dispatch::Args&) {
  std::shared_ptr<Games> games = app.state<Games>();
  if (!games) return core::Json::array();
  return games->list();
}

}  // namespace games
