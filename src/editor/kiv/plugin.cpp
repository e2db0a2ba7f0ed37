/*
 * Connects the editor to the application: setup creates the shared state, dispatch_command runs
 * page commands by name, and stop_all ends the servers at exit. A command goes from a table lookup
 * to a waiting thread, where its arguments are read, its body runs and the reply is sent. setup
 * must come first, since the command bodies and the exit handler find the state through the
 * application.
 */
#include "editor/kiv/plugin.hpp"

#include <array>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/runtime.hpp"
#include "editor/kiv/launcher_commands.hpp"
#include "editor/kiv/page_bridge.hpp"
#include "editor/kiv/server.hpp"
#include "editor/kiv/start_tracking.hpp"

namespace kiv {
namespace {

using Body = core::Result<core::Json> (*)(platform::App&, const platform::Call&, const dispatch::Args&);

struct Entry {
  std::string_view name;
  // A plain function pointer is enough because the table's lambdas capture nothing; whatever they
  // need comes in as parameters.
  Body body;
};

std::optional<double> opt_number(const dispatch::Args& args, const std::string& key) {
  // An absent fraction is passed on as none, which shows an indeterminate bar. A wrong type
  // throws, and dispatch_command turns that into an error reply.
  auto v = args.opt_value(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) {
    throw dispatch::ArgError(key, "invalid type: " + v->dump() + ", expected f64");
  }
  return v->get<double>();
}

// The array's size must grow with each new command, or the table won't compile. Where a window is
// needed, its label comes from the call and not from the arguments, so a page can't name another
// window.
const std::array<Entry, 10> kCommands = {{
    {"forget", [](platform::App& app, const platform::Call&, const dispatch::Args& a) {
       return forget(app, a.text("dir"));
     }},
    {"recent", [](platform::App& app, const platform::Call&, const dispatch::Args&) { return recent(app); }},
    {"open_recent", [](platform::App& app, const platform::Call&, const dispatch::Args& a) {
       return open_recent(app, a.text("dir"));
     }},
    {"new_game", [](platform::App& app, const platform::Call&, const dispatch::Args&) { return new_game(app); }},
    {"open_game", [](platform::App& app, const platform::Call&, const dispatch::Args&) { return open_game(app); }},
    {"secret_set", [](platform::App& app, const platform::Call&, const dispatch::Args& a) {
       // Reading the arguments into locals fixes their order, so with several bad ones the first
       // is reported. Inside a call's argument list the order would be unspecified.
       std::string name = a.text("name");
       std::string value = a.text("value");
       return bridge::secret_set(app, name, value);
     }},
    {"secret_delete", [](platform::App& app, const platform::Call&, const dispatch::Args& a) {
       return bridge::secret_delete(app, a.text("name"));
     }},
    {"job_finished", [](platform::App& app, const platform::Call& c, const dispatch::Args& a) {
       std::string label = a.text("label");
       bool ok = a.boolean("ok");
       std::string message = a.text("message");
       return bridge::job_finished(app, c.label, label, ok, message);
     }},
    {"job_progress", [](platform::App& app, const platform::Call& c, const dispatch::Args& a) {
       bool running = a.boolean("running");
       auto fraction = opt_number(a, "fraction");
       bool failed = a.boolean("failed");
       return bridge::job_progress(app, c.label, running, fraction, failed);
     }},
    {"reveal_output", [](platform::App& app, const platform::Call& c, const dispatch::Args& a) {
       return bridge::reveal_output(app, c.label, a.text("path"));
     }},
}};

}  // namespace

void setup(platform::App& app, Install install, Options options) {
  auto state = std::make_shared<State>();
  state->install = std::move(install);
  state->start_limit = options.start_limit;
  state->shell_path = options.shell_path ? *options.shell_path : login_path();
  // The state is registered before the exit handler, which looks it up again through the
  // application.
  app.manage(state);
  app.on_exit([&app] { stop_all(app); });
}

bool dispatch_command(platform::App& app, platform::Call& call, const std::string& command) {
  const Entry* entry = nullptr;
  for (auto& e : kCommands) {
    if (e.name.size() == command.size() && e.name == command) entry = &e;
  }
  // An unknown name leaves the call untouched, so the caller still owns it and can offer it
  // elsewhere.
  if (!entry) return false;
  // Shared ownership keeps the call alive for the thread, and also for the error reply below when
  // no thread could be started.
  auto pending = std::make_shared<platform::Call>(std::move(call));
  // The editor's commands wait for its server to start, for dialogs and for
  // the product's tool.
  bool started = core::spawn_waiting([&app, body = entry->body, pending, command] {
    const platform::Call& call = *pending;
    core::Result<core::Json> answer = core::Json(nullptr);
    try {
      dispatch::Args args(call, command);
      answer = body(app, call, args);
    } catch (const dispatch::ArgError& e) {
      // Argument errors are caught on this thread, so the page still gets its reply.
      answer = core::fail(dispatch::arg_error_text(e.key, command, e.what()));
    }
    call.reply(std::move(answer));
  });
  if (!started) pending->reply(core::fail(std::string(core::kCannotStart)));
  return true;
}

void stop_all(platform::App& app) {
  auto state = app.state<State>();
  if (!state) return;
  std::map<std::string, std::unique_ptr<Process>> servers;
  std::vector<int> starting;
  {
    std::lock_guard lock(state->servers_mutex);
    // After the swap, window_destroyed finds no entry for these servers, so each is stopped from
    // one place only. The stops themselves run without the lock.
    servers.swap(state->servers);
    starting = end_starts_locked(*state);
  }
  // Servers still starting end alongside those owned by windows.
  terminate_starting(starting);
  for (auto& [label, process] : servers) stop(std::move(process), true);
  finish_starting(std::move(starting));
  // Servers of windows closed just before are still being stopped.
  wait_for_stops();
}

}  // namespace kiv
