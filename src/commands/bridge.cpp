#include "commands/bridge.hpp"

namespace bridge {

bool admitted(const context::CommandGate& gate, const std::vector<std::string>& local_schemes,
              const platform::Call& call) {
  return gate.admits(call.key, call.label, call.label, context::classify_origin(call.url, local_schemes));
}

Bridge::Bridge(platform::App& app, const context::CommandGate& gate, std::vector<std::string> local_schemes,
               const dispatch::Dispatcher& dispatcher)
    : app_(app), gate_(gate), local_schemes_(std::move(local_schemes)), dispatcher_(dispatcher) {}

void Bridge::add_plugin(std::string name, PluginHandler handler) { plugins_[std::move(name)] = std::move(handler); }

void Bridge::handle(platform::Call call) const {
  const std::string& key = call.key;
  // No command reads the matching grants: the gate only says yes or no.
  if (!admitted(gate_, local_schemes_, call)) {
    call.reply(core::fail(context::not_allowed_message(key)));
    return;
  }

  context::CommandTarget target = context::split_command_key(key);
  if (!target.plugin) {
    if (!dispatcher_.knows(key)) {
      call.reply(core::fail(context::not_found_message(key)));
      return;
    }
    dispatcher_.dispatch(app_, std::move(call));
    return;
  }

  auto it = plugins_.find(*target.plugin);
  if (it == plugins_.end() || !it->second(app_, call, target.name)) {
    call.reply(core::fail(context::not_found_message(target.name)));
  }
}

}  // namespace bridge
