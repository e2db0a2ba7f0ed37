/*
 * Maps command names to bodies, runs each call's body as a task and reads its arguments with
 * checks on type and depth. The add functions wrap bodies of different shapes into one form that
 * takes an answer callback, so dispatch treats them alike. Argument readers throw ArgError, which
 * dispatch turns into the call's reply. Commands are expected to be added before calls arrive, as
 * the table has no lock.
 */
#include "commands/dispatcher.hpp"

#include "core/runtime.hpp"

namespace dispatch {
namespace {

// How the argument reader names a value it did not expect.
std::string describe(const core::Json& v) {
  switch (v.type()) {
    case core::Json::value_t::null: return "null";
    case core::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case core::Json::value_t::string: return "string " + v.dump();
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case core::Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case core::Json::value_t::array: return "sequence";
    case core::Json::value_t::object: return "map";
    // The bridge passes on such a value when a call's text does not parse, and the Args
    // constructor then refuses it with these words.
    case core::Json::value_t::discarded: return "text that is not JSON";
    default: return "value";
  }
}

// With "on" set to 3, window_fullscreen is answered "invalid args `on` for command
// `window_fullscreen`: invalid type: integer `3`, expected a boolean".
[[noreturn]] void wrong_type(const std::string& key, const core::Json& v, const char* expected) {
  throw ArgError(key, "invalid type: " + describe(v) + ", expected " + expected);
}

}  // namespace

std::string arg_error_text(const std::string& key, const std::string& command, const std::string& why) {
  return "invalid args `" + key + "` for command `" + command + "`: " + why;
}

Args::Args(const core::Json& object, std::string command) : object_(object), command_(std::move(command)) {
  if (!object_.is_object()) wrong_type("args", object_, "a map");
}

// The faults stay in the call and are only pointed to, so the call must outlive these arguments.
Args::Args(const platform::Call& call, std::string command) : Args(call.args, std::move(command)) {
  faults_ = &call.arg_faults;
}

// A fault noted while the text was parsed is raised only when a command asks for that key, so a
// bad value nobody reads does no harm. Null means the key is absent; a JSON null is returned as a
// value, which the required readers refuse and the optional ones treat as absent.
const core::Json* Args::find(const std::string& key) const {
  if (!object_.is_object()) return nullptr;
  if (faults_) {
    for (const auto& [k, why] : *faults_) {
      if (k == key) throw ArgError(key, why);
    }
  }
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

bool Args::boolean(const std::string& key) const {
  const core::Json* v = find(key);
  if (!v) throw ArgError(key, "command " + command_ + " missing required key " + key);
  if (!v->is_boolean()) wrong_type(key, *v, "a boolean");
  return v->get<bool>();
}

std::string Args::text(const std::string& key) const {
  const core::Json* v = find(key);
  if (!v) throw ArgError(key, "command " + command_ + " missing required key " + key);
  if (!v->is_string()) wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

std::optional<bool> Args::opt_boolean(const std::string& key) const {
  const core::Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) wrong_type(key, *v, "a boolean");
  return v->get<bool>();
}

std::optional<std::string> Args::opt_text(const std::string& key) const {
  const core::Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

std::optional<core::Json> Args::opt_value(const std::string& key) const {
  const core::Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  // The arguments object is one level itself: below it a value may nest as
  // deep as the strict reader lets a whole text. Copying a deeper one would
  // recurse past the stack.
  if (core::depth_exceeds(*v, core::kMaxDepth - 1)) throw ArgError(key, core::kTooDeep);
  return *v;
}

void Dispatcher::add(std::string name, Body body) {
  add_short(name, std::move(body));
  // Set after add_short, which replaces the whole entry and would clear the flag.
  bodies_[name].may_wait = true;
}

void Dispatcher::add_short(std::string name, Body body) {
  bodies_[std::move(name)] = {[body = std::move(body)](platform::App& app, const Args& args, Answer answer) {
                                answer(body(app, args));
                              },
                              false};
}

// The body returns its result, or nullopt to leave the call unanswered for now.
void Dispatcher::add_pending(std::string name, PendingBody body) {
  add_pending_later(name, [body = std::move(body)](platform::App& app, const Args& args, PendingAnswer answer) {
    answer(body(app, args));
  });
  bodies_[name].may_wait = true;
}

void Dispatcher::add_later(std::string name, LaterBody body, bool may_wait) {
  bodies_[std::move(name)] = {std::move(body), may_wait};
}

void Dispatcher::add_pending_later(std::string name, PendingLaterBody body) {
  // The list of unanswered replies is captured by itself, not through the dispatcher, because the
  // body may still run after the dispatcher is gone.
  bodies_[std::move(name)] = {[body = std::move(body), unanswered = unanswered_](platform::App& app, const Args& args,
                                                                                 Answer answer) {
                                body(app, args, [answer, unanswered](std::optional<core::Result<core::Json>> now) {
                                  if (now) {
                                    answer(std::move(*now));
                                    return;
                                  }
                                  // Several tasks can get here at once, hence the lock.
                                  std::lock_guard lock(unanswered->m);
                                  unanswered->replies.push_back(answer);
                                });
                              },
                              false};
}

// False means an unknown name and no reply given; the bridge rules that out beforehand with
// knows(). True means the call was taken on, even if its task could not start.
bool Dispatcher::dispatch(platform::App& app, platform::Call call) const {
  auto it = bodies_.find(call.key);
  if (it == bodies_.end()) return false;
  // Shared with the task, so the reply is still at hand below when the task has been moved away
  // but could not start.
  auto pending = std::make_shared<platform::Call>(std::move(call));
  // The task holds its body itself: a call left pending may still be
  // finishing when the dispatcher goes away at exit.
  auto task = [&app, body = it->second.body, pending] {
    platform::Call& call = *pending;
    try {
      // These arguments last only as long as the task, so a body that answers later must read what
      // it needs before it returns. Only errors thrown before that return are caught here.
      Args args(call, call.key);
      body(app, args, call.reply);
    } catch (const ArgError& e) {
      call.reply(core::fail(arg_error_text(e.key, call.key, e.what())));
    }
  };
  bool started = it->second.may_wait ? core::spawn_waiting(std::move(task)) : core::spawn(std::move(task));
  if (!started) pending->reply(core::fail(std::string(core::kCannotStart)));
  return true;
}

}  // namespace dispatch
