#pragma once
// The page bridge: every command call of every page comes here. The call's
// origin is classed by the calling frame's own address (pages of the
// application's registered schemes are local, every other page is remote with
// its full address), the command gate decides on the key, and only then are
// the arguments read (a long text on the blocking pool); an admitted call
// goes to the plugin named in its key or to the application's dispatcher, in
// the order its page made the calls, unless its document is gone by then.
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "commands/call_order.hpp"
#include "commands/dispatcher.hpp"
#include "context/gate.hpp"
#include "platform/app.hpp"

namespace bridge {

// Runs an admitted plugin command. Returns false when the plugin has no such
// command (the bridge then answers "Command {name} not found"); when it
// returns true it settles the call, now or later, exactly once.
using PluginHandler = std::function<bool(platform::App& app, platform::Call& call, const std::string& command)>;

// The gate's decision on one call: the calling page classed by its address
// (pages of `local_schemes` are local), then the gate asked for the calling
// window, whose one webview carries the same label.
bool admitted(const context::CommandGate& gate, const std::vector<std::string>& local_schemes,
              const platform::Call& call);

class Bridge {
 public:
  Bridge(platform::App& app, const context::CommandGate& gate, std::vector<std::string> local_schemes,
         const dispatch::Dispatcher& dispatcher);

  void add_plugin(std::string name, PluginHandler handler);
  // The application's call handler (App::set_call_handler).
  void handle(platform::Call call) const;

 private:
  // Reads an admitted call's argument text, stopping at the depth limit;
  // the text the call is to be refused with, when it is.
  static std::optional<std::string> read_arguments(platform::Call& call, const std::string& command);
  // The admitted call takes effect: it goes to its command, unless its
  // document is gone.
  void take_effect(platform::Call call, const PluginHandler* plugin, const std::string& command) const;

  platform::App& app_;
  const context::CommandGate& gate_;
  std::vector<std::string> local_schemes_;
  const dispatch::Dispatcher& dispatcher_;
  std::map<std::string, PluginHandler> plugins_;
  mutable CallOrder order_;
};

}  // namespace bridge
