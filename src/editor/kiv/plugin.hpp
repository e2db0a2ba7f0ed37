#pragma once
// The editor plugin "kiv": its state, its ten commands under "plugin:kiv|"
// and its handling of the application's exit.
#include <chrono>
#include <optional>
#include <string>

#include "editor/kiv/state.hpp"
#include "platform/app.hpp"

namespace kiv {

struct Options {
  // How long an editor server may take to announce itself.
  std::chrono::milliseconds start_limit = kStartLimit;
  // The login PATH; none: learnt from the user's login shell (which setup
  // runs once and waits for).
  std::optional<std::string> shell_path;
};

// Registers `State` and the exit handling that stops every remaining
// editor server and waits for each.
void setup(platform::App& app, Install install, Options options = {});

// The plugin's command handler for the page bridge: starts a known command
// as a task and returns true; false for any other name.
bool dispatch_command(platform::App& app, platform::Call& call, const std::string& command);

// Stops every server this application started and waits for each, and for
// the stops of closed windows still running in the background.
void stop_all(platform::App& app);

}  // namespace kiv
