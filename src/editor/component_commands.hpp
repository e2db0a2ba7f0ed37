#pragma once
// The main page's commands for the editor component: its status, its
// removal and opening it.
#include <filesystem>
#include <string>

#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "editor/components.hpp"
#include "platform/app.hpp"

namespace components {

// {"installed", "available", "missing"}; fails only for an unknown id.
// `done` gets it once the service answered (see newest()).
void status(platform::App& app, const Service& service, const std::string& id, dispatch::Answer done);
core::Result<core::Json> status(platform::App& app, const Service& service, const std::string& id);
// Deletes the component root; refused while the editor is in use or the
// component is being installed.
core::Status remove(platform::App& app, const std::string& id);
// Starts the component's own application, or shows the launcher window.
core::Status open(platform::App& app);
// Starts the application at `path` on its own (not waited for by the caller;
// a thread reaps it when it ends).
core::Status launch(const std::filesystem::path& path);

// The commands as the dispatcher calls them; component_status also as a
// call that waits for its answer.
void component_status(platform::App& app, const dispatch::Args& args, dispatch::Answer answer);
core::Result<core::Json> component_status(platform::App& app, const dispatch::Args& args);
core::Result<core::Json> component_remove(platform::App& app, const dispatch::Args& args);
core::Result<core::Json> kiv_open(platform::App& app, const dispatch::Args& args);

// component_install, component_status, component_remove and kiv_open.
void add_commands(dispatch::Dispatcher& dispatcher);

}  // namespace components
