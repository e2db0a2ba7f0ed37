#pragma once
// The launcher page's commands: the recent list, opening a recent or picked
// folder, starting a new game, forgetting a folder.
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app.hpp"

namespace kiv {

core::Result<core::Json> forget(platform::App& app, const std::string& dir);
core::Result<core::Json> recent(platform::App& app);
core::Result<core::Json> open_recent(platform::App& app, const std::string& dir);
core::Result<core::Json> open_game(platform::App& app);
core::Result<core::Json> new_game(platform::App& app);

// The game's version from zephub.manifest.json, else package.json.
std::optional<std::string> game_version(const std::string& dir);

}  // namespace kiv
