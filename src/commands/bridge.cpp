#include "commands/bridge.hpp"

#include <memory>

#include "core/runtime.hpp"

namespace bridge {
namespace {

// An argument text up to this size is read on the thread that hands the call
// over (the UI thread), so that short calls keep their order; a longer one
// is read on a task of its own and holds up no other page's call.
constexpr std::size_t kReadInPlace = 64 * 1024;

}  // namespace

bool admitted(const context::CommandGate& gate, const std::vector<std::string>& local_schemes,
              const platform::Call& call) {
  // The page's address is looked at where it is, never copied.
  return gate.admits(call.key, call.label, call.label, context::classify_page(call.url, local_schemes));
}

Bridge::Bridge(platform::App& app, const context::CommandGate& gate, std::vector<std::string> local_schemes,
               const dispatch::Dispatcher& dispatcher)
    : app_(app), gate_(gate), local_schemes_(std::move(local_schemes)), dispatcher_(dispatcher) {}

void Bridge::add_plugin(std::string name, PluginHandler handler) { plugins_[std::move(name)] = std::move(handler); }

void Bridge::handle(platform::Call call) const {
  const std::string& key = call.key;
  // No command reads the matching grants: the gate only says yes or no. A
  // refused call's argument text is never read.
  if (!admitted(gate_, local_schemes_, call)) {
    call.reply(core::fail(context::not_allowed_message(key)));
    return;
  }

  context::CommandTarget target = context::split_command_key(key);
  const PluginHandler* plugin = nullptr;
  if (!target.plugin) {
    if (!dispatcher_.knows(key)) {
      call.reply(core::fail(context::not_found_message(key)));
      return;
    }
  } else {
    auto it = plugins_.find(*target.plugin);
    if (it == plugins_.end()) {
      call.reply(core::fail(context::not_found_message(target.name)));
      return;
    }
    plugin = &it->second;
  }

  if (!call.args_text || call.args_text->size() <= kReadInPlace) {
    if (read_arguments(call, target.name)) hand_over(std::move(call), plugin, target.name);
    return;
  }
  auto pending = std::make_shared<platform::Call>(std::move(call));
  bool started = core::spawn([this, pending, plugin, name = target.name] {
    if (read_arguments(*pending, name)) hand_over(std::move(*pending), plugin, name);
  });
  if (!started) pending->reply(core::fail(std::string(core::kCannotStart)));
}

bool Bridge::read_arguments(platform::Call& call, const std::string& command) {
  if (!call.args_text) return true;
  core::StrictReading reading = core::read_strict(*call.args_text);
  call.args_text.reset();
  if (reading.too_deep) {
    call.reply(core::fail(dispatch::arg_error_text(reading.outer_key.value_or("args"), command, core::kTooDeep)));
    return false;
  }
  // Text that is not JSON reaches the command, whose argument reader refuses it.
  call.args = reading.value ? std::move(*reading.value) : core::Json(core::Json::value_t::discarded);
  return true;
}

void Bridge::hand_over(platform::Call call, const PluginHandler* plugin, const std::string& command) const {
  if (!plugin) {
    dispatcher_.dispatch(app_, std::move(call));
    return;
  }
  if (!(*plugin)(app_, call, command)) call.reply(core::fail(context::not_found_message(command)));
}

}  // namespace bridge
