#pragma once
// The commands of the download queue and of removal and the running game:
// game_install, game_cancel, games_downloads, game_remove, game_running.
#include <functional>

#include "core/json.hpp"
#include "core/result.hpp"

namespace platform {
class App;
}
namespace dispatch {
class Dispatcher;
class Args;
}  // namespace dispatch

namespace downloads {

// Answers through `answer` once the job has ended, holding no thread.
void game_install(platform::App& app, const dispatch::Args& args, std::function<void(core::Result<core::Json>)> answer);
core::Result<core::Json> game_cancel(platform::App& app, const dispatch::Args& args);
core::Result<core::Json> games_downloads(platform::App& app, const dispatch::Args& args);
core::Result<core::Json> game_remove(platform::App& app, const dispatch::Args& args);
core::Result<core::Json> game_running(platform::App& app, const dispatch::Args& args);

void add_commands(dispatch::Dispatcher& dispatcher);

}  // namespace downloads
