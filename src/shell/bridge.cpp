/*
 * Routes a call from a window to an application command or to a plugin. Bridge::handle splits the
 * command key, classifies the calling URL and asks the gate before it looks up whether the command
 * exists, so a refused call gets the not-allowed message even for an unknown name.
 */
#include "shell/bridge.hpp"

namespace bridge {

Bridge::Bridge(platform::App& app, const context::CommandGate& gate, std::vector<std::string> local_schemes,
               const dispatch::Dispatcher& dispatcher)
    : app_(app), gate_(gate), local_schemes_(std::move(local_schemes)), dispatcher_(dispatcher) {}

void Bridge::add_plugin(std::string name, PluginHandler handler) { plugins_[std::move(name)] = std::move(handler); }

void Bridge::handle(platform::Call call) const {
  const std::string& key = call.key;
  context::CommandTarget target = context::split_command_key(key);
  context::CallOrigin origin = context::classify_origin(call.url, local_schemes_);

  // Every window holds one webview, labelled like the window.
  bool admitted = (!target.plugin && origin.local && !gate_.checks_app_commands()) ||
                  gate_.resolve(key, call.label, call.label, origin).has_value();
  if (!admitted) {
    call.reply(core::fail(context::not_allowed_message(key)));
    return;
  }

  if (!target.plugin) {
    if (!dispatcher_.knows(key)) {
      call.reply(core::fail(context::not_found_message(key)));
      return;
    }
    // The key refers into the call, so it must not be used after this move.
    dispatcher_.dispatch(app_, std::move(call));
    return;
  }

  auto it = plugins_.find(*target.plugin);
  // A handler that returns false has not taken the command, and the not-found reply is sent here.
  if (it == plugins_.end() || !it->second(app_, call, target.name)) {
    call.reply(core::fail(context::not_found_message(target.name)));
  }
}

}  // namespace bridge
