#pragma once
// Assembles the application on a webview shell: shared state, URL schemes,
// the command dispatcher and bridge, and the webview hooks, in start-up order.
#include <memory>
#include <string>

#include "commands/bridge.hpp"
#include "commands/dispatcher.hpp"
#include "context/app_context.hpp"
#include "platform/app.hpp"

namespace zephrin_desktop {

// What start-up keeps alive for the whole run.
struct Application {
  dispatch::Dispatcher dispatcher;
  std::unique_ptr<bridge::Bridge> bridge;
};

// The shell configuration taken from the context.
platform::AppConfig shell_config(const context::AppContext& context);

// Registers everything on `app` for the remote origin (trailing slashes
// already removed). `context` and the returned record must outlive the run.
std::unique_ptr<Application> assemble(platform::App& app, const context::AppContext& context,
                                      const std::string& origin);

}  // namespace zephrin_desktop
