#pragma once
// The event family of the shell's page API: listen, unlisten, emit, emit_to.
#include "commands/bridge.hpp"

namespace event_commands {

// Registered with the bridge as the plugin "event".
bool run(platform::App& app, platform::Call& call, const std::string& command);

}  // namespace event_commands
