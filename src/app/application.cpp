/*
 * Turns the context into the shell's configuration, then wires the running app together: state
 * shared through the app, two URL schemes and the path of a page's call. That path leads from the
 * shell's call handler to the bridge, and from there to the command table or to one of three
 * plugins. The app passed to assemble is built from shell_config's result, so that function comes
 * first.
 */
#include "app/application.hpp"

#include "account/auth/sign_ins.hpp"
#include "app/command_table.hpp"
#include "commands/event_commands.hpp"
#include "commands/window_commands.hpp"
#include "editor/components.hpp"
#include "editor/kiv/plugin.hpp"
#include "editor/launcher.hpp"
#include "library/downloads/queue.hpp"
#include "protocol/handle.hpp"
#include "remote/remote.hpp"

namespace zephrin_desktop {

platform::AppConfig shell_config(const context::AppContext& context) {
  platform::AppConfig c;
  c.identifier = context.config.identifier;
  c.product_name = context.config.product_name.value_or("Zephrin");
  c.version = context.config.version.value_or("");
  if (context.api_scripts) {
    for (auto s : *context.api_scripts) c.page_scripts.emplace_back(s);
  }
  if (context.window_icon) {
    c.icon_rgba = context.window_icon->pixels;
    c.icon_size = static_cast<int>(context.window_icon->width);
  }
  return c;
}

std::unique_ptr<Application> assemble(platform::App& app, const context::AppContext& context,
                                      const std::string& origin) {
  auto application = std::make_unique<Application>();

  // The editor plugin, after the platform services: its setup runs the
  // user's login shell once to learn its PATH.
  kiv::setup(app, kiv::Install{components::component_dir(app, components::kKiv)});

  // The application's own plugin "frame-rate": every new webview loses the
  // 60 frames-per-second cap.
  app.on_webview_created([&app](const std::string& label) {
    // The task may run after this callback has returned, so it keeps its own copy of the label.
    app.run_on_main([&app, label] { app.unlock_frame_rate(label); });
  });

  app.manage(remote::Remote::create(app, origin, downloads::base_from_environment()));

  app.register_scheme("zephrin", protocol::scheme_handler(app));
  app.register_scheme("kiv-launcher", components::launcher_scheme(app));
  app.manage(std::make_shared<auth::SignIns>());
  app.manage(std::make_shared<components::Components>());

  // The table is filled before the call handler is set below, because dispatching reads it without
  // a lock.
  register_app_commands(application->dispatcher);
  // The bridge keeps references to the gate and to this dispatcher; the dispatcher stays at one
  // address because the record lives on the heap.
  application->bridge = std::make_unique<bridge::Bridge>(
      app, context.gate, std::vector<std::string>{"zephrin", "kiv-launcher"}, application->dispatcher);
  application->bridge->add_plugin("event", event_commands::run);
  application->bridge->add_plugin("window", window_commands::run);
  application->bridge->add_plugin("kiv", kiv::dispatch_command);
  app.set_call_handler([b = application->bridge.get()](platform::Call call) { b->handle(std::move(call)); });
  return application;
}

}  // namespace zephrin_desktop
