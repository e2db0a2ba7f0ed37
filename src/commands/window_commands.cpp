/*
 * Finds a window command by name in a fixed table and runs it as a spawned task that replies to
 * the page. The task reads the arguments, settles the target window and calls the table's entry,
 * which passes the app's status or value through a small helper to make the JSON answer. A
 * malformed argument is thrown as an ArgError wherever it is read and becomes the error reply in
 * one place, at the end of the task.
 */
#include "commands/window_commands.hpp"

#include <functional>
#include <map>

#include "commands/dispatcher.hpp"
#include "core/runtime.hpp"

namespace window_commands {
namespace {

using Answer = core::Result<core::Json>;
using Command = std::function<Answer(platform::App&, const std::string& target, const dispatch::Args&)>;

// Gives the answer for a change: null on success, the app's error text otherwise.
Answer done(const core::Status& status) {
  if (!status) return core::fail(status.error());
  return core::Json(nullptr);
}

// Passes a query's value on as JSON, so T must be a type that core::Json can be built from.
template <class T>
Answer value_of(const core::Result<T>& result) {
  if (!result) return core::fail(result.error());
  return core::Json(result.value());
}

Answer size_of(platform::App& app, const std::string& target) {
  auto size = app.size(target);
  if (!size) return core::fail(size.error());
  return core::Json{{"width", size->first}, {"height", size->second}};
}

// {width, height}: positive whole numbers.
std::pair<int, int> read_size(const dispatch::Args& args) {
  auto value = args.opt_value("value");
  if (!value) throw dispatch::ArgError("value", "command " + args.command() + " missing required key value");
  auto dimension = [&](const char* key) {
    // Tested before indexing, so that a text or an array ends as an ArgError and not as the JSON
    // library's own exception, which the task does not catch.
    if (!value->is_object() || !value->contains(key))
      throw dispatch::ArgError("value", std::string("expected a map with the key ") + key);
    const core::Json& v = (*value)[key];
    // Accepts 1 to 100000, which also keeps the cast to int exact. 800 passes, while 800.0 is a
    // floating-point value and is refused.
    if (!v.is_number_integer() || v.get<long long>() <= 0 || v.get<long long>() > 100000)
      throw dispatch::ArgError("value", std::string(key) + " must be a positive whole number");
    return static_cast<int>(v.get<long long>());
  };
  // Width is read first, so when both are malformed the error is about the width.
  int width = dimension("width");
  int height = dimension("height");
  return {width, height};
}

const std::map<std::string, Command>& commands() {
  using platform::App;
  using dispatch::Args;
  // Built on first use and kept until the program ends, so a pointer to one of its bodies stays
  // valid in a task.
  static const std::map<std::string, Command> table = {
      {"close", [](App& app, const std::string& w, const Args&) { return done(app.close_window(w)); }},
      {"destroy", [](App& app, const std::string& w, const Args&) { return done(app.destroy_window(w)); }},
      {"get_all_windows", [](App& app, const std::string&, const Args&) -> Answer {
         // The target is not used, but a malformed label still fails the call before this body
         // runs.
         return core::Json(app.window_labels());
       }},
      {"hide", [](App& app, const std::string& w, const Args&) { return done(app.show(w, false)); }},
      {"inner_size", [](App& app, const std::string& w, const Args&) { return size_of(app, w); }},
      {"is_focused", [](App& app, const std::string& w, const Args&) { return value_of(app.is_focused(w)); }},
      {"is_fullscreen", [](App& app, const std::string& w, const Args&) { return value_of(app.is_fullscreen(w)); }},
      {"is_minimized", [](App& app, const std::string& w, const Args&) { return value_of(app.is_minimized(w)); }},
      {"maximize", [](App& app, const std::string& w, const Args&) { return done(app.maximize(w, true)); }},
      {"minimize", [](App& app, const std::string& w, const Args&) { return done(app.minimize(w)); }},
      // The shell knows one size per window: its content size.
      {"outer_size", [](App& app, const std::string& w, const Args&) { return size_of(app, w); }},
      {"set_focus", [](App& app, const std::string& w, const Args&) { return done(app.focus(w)); }},
      {"set_fullscreen", [](App& app, const std::string& w, const Args& a) {
         // Arguments are read before the app is touched, so a malformed one leaves the window as
         // it was.
         bool on = a.boolean("value");
         return done(app.set_fullscreen(w, on));
       }},
      {"set_size", [](App& app, const std::string& w, const Args& a) {
         auto [width, height] = read_size(a);
         return done(app.set_size(w, width, height));
       }},
      {"set_title", [](App& app, const std::string& w, const Args& a) {
         std::string title = a.text("value");
         return done(app.set_title(w, title));
       }},
      {"show", [](App& app, const std::string& w, const Args&) { return done(app.show(w, true)); }},
      {"title", [](App& app, const std::string& w, const Args&) { return value_of(app.title(w)); }},
      {"unmaximize", [](App& app, const std::string& w, const Args&) { return done(app.maximize(w, false)); }},
      {"unminimize", [](App& app, const std::string& w, const Args&) { return done(app.unminimize(w)); }},
  };
  return table;
}

}  // namespace

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& [name, command] : commands()) out.push_back(name);
  return out;
}

bool run(platform::App& app, const platform::Call& call, const std::string& command) {
  auto it = commands().find(command);
  if (it == commands().end()) return false;
  const Command* body = &it->second;
  // The call and the command name are copied because the caller's references may be gone when the
  // task runs. The app is held by reference and must outlive the task.
  bool started = core::spawn([&app, body, call, command] {
    Answer answer = core::Json(nullptr);
    try {
      // Holds a reference to the arguments in the task's own copy of the call, so it must not
      // outlive this lambda.
      dispatch::Args args(call.args, command);
      std::string target = args.opt_text("label").value_or(call.label);
      answer = (*body)(app, target, args);
    } catch (const dispatch::ArgError& e) {
      answer = core::fail(dispatch::arg_error_text(e.key, command, e.what()));
    }
    call.reply(std::move(answer));
  });
  // No task will run, so the error is sent from here. The result is still true, because the name
  // was known and the call has its reply.
  if (!started) call.reply(core::fail(std::string(core::kCannotStart)));
  return true;
}

}  // namespace window_commands
