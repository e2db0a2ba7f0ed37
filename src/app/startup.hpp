#pragma once
// Start-up: the remote origin, the start page, the setup hook and the two
// commands that belong to start-up.
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app.hpp"

namespace zephrin_desktop {

// The remote origin from the value of ZEPHRIN_REMOTE (null when unset): the
// value exactly as read when it is valid UTF-8 and not blank, else the
// built-in origin. Trailing slashes are not removed here.
std::string remote_origin(const char* env_value, const std::string& built_in);

// Removes every trailing "/", one after another.
std::string without_trailing_slashes(std::string origin);

// The main window's first page from the value of ZEPHRIN_START_PATH (null when
// unset): leading slashes removed, the rest resolved against
// "zephrin://localhost/". An error when it cannot be resolved.
core::Result<std::string> start_url(const char* env_value);

// True when an argument (the program path included) equals "--at-login".
bool started_at_login(const std::vector<std::string>& args);

// The setup hook: runs once on the main thread when the event loop starts.
core::Status setup(platform::App& app);

// Commands.
core::Result<core::Json> app_info(platform::App& app, const dispatch::Args& args);
core::Result<core::Json> window_fullscreen(platform::App& app, const dispatch::Args& args);

}  // namespace zephrin_desktop
