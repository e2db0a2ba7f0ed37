#pragma once
// The application's command dispatcher: command bodies by exact name. Each
// admitted call runs as its own task. A body that answers at once, or from
// the end of what it waits for (a job, the network), runs on the task pool;
// one that may wait itself (a dialog, the browser, a process, file work)
// runs on the waiting pool, so it never holds up the pages' requests or the
// short commands.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/app.hpp"

namespace dispatch {

// A malformed argument: missing, or of the wrong JSON type.
struct ArgError : std::runtime_error {
  ArgError(std::string key, std::string why) : std::runtime_error(why), key(std::move(key)) {}
  std::string key;
};

// Reads a command's arguments from the page's argument object. Read them all
// at the start of a body, in the order of the command's table: the first
// malformed one ends the call with the shell's argument error and the body
// does not go on.
class Args {
 public:
  // Throws ArgError (key "args") when the page's arguments are not an object.
  Args(const core::Json& object, std::string command);
  // The call's arguments: reading a key that the page sent malformed
  // (Call::arg_faults) throws ArgError with the reason.
  Args(const platform::Call& call, std::string command);

  bool boolean(const std::string& key) const;
  std::string text(const std::string& key) const;
  // Optional arguments: a missing key and null both mean absent.
  std::optional<bool> opt_boolean(const std::string& key) const;
  std::optional<std::string> opt_text(const std::string& key) const;
  // Any JSON value except null; nullopt when missing or null. A value that
  // nests deeper than the strict reader allows is malformed.
  std::optional<core::Json> opt_value(const std::string& key) const;
  const core::Json& object() const { return object_; }
  const std::string& command() const { return command_; }

 private:
  const core::Json* find(const std::string& key) const;
  const core::Json& object_;
  std::string command_;
  const std::vector<std::pair<std::string, std::string>>* faults_ = nullptr;
};

// "invalid args `{key}` for command `{command}`: {why}"
std::string arg_error_text(const std::string& key, const std::string& command, const std::string& why);

// A body answers a JSON value (null for commands without an answer) or an
// error text for the user. It throws ArgError for a malformed argument.
using Body = std::function<core::Result<core::Json>(platform::App& app, const Args& args)>;

// A body that may leave its call unanswered for good: nullopt keeps the
// page's call pending while the application ends (an installed update
// restarts it).
using PendingBody = std::function<std::optional<core::Result<core::Json>>(platform::App& app, const Args& args)>;

// Settles a page's call: a JSON value or an error text; once, from any
// thread.
using Answer = std::function<void(core::Result<core::Json>)>;

// A body that answers when what it waits for is done, holding no thread
// meanwhile: it hands `answer` on (or calls it at once) and returns. It
// throws ArgError before it hands `answer` on, never after.
using LaterBody = std::function<void(platform::App& app, const Args& args, Answer answer)>;

// Settles a page's call, or (nullopt) leaves it pending for good, as a
// PendingBody's nullopt does; once, from any thread.
using PendingAnswer = std::function<void(std::optional<core::Result<core::Json>>)>;
using PendingLaterBody = std::function<void(platform::App& app, const Args& args, PendingAnswer answer)>;

class Dispatcher {
 public:
  // A body that may wait (runs on the waiting pool).
  void add(std::string name, Body body);
  // A body that answers at once and never waits (runs on the task pool).
  void add_short(std::string name, Body body);
  // May wait (the waiting pool).
  void add_pending(std::string name, PendingBody body);
  // Answers later. `may_wait`: the body itself may wait before it hands
  // `answer` on (the waiting pool; otherwise the task pool).
  void add_later(std::string name, LaterBody body, bool may_wait = false);
  void add_pending_later(std::string name, PendingLaterBody body);
  // Starts the named command as a task and returns true; false when the name
  // is none of this dispatcher's (exact bytes, case-sensitive).
  bool dispatch(platform::App& app, platform::Call call) const;
  bool knows(const std::string& name) const { return bodies_.count(name) != 0; }

 private:
  struct Entry {
    LaterBody body;
    bool may_wait = false;
  };
  std::map<std::string, Entry> bodies_;
  // Replies of calls left unanswered, kept so that none is sent by default;
  // shared with the tasks that add to them.
  struct Unanswered {
    std::mutex m;
    std::vector<std::function<void(core::Result<core::Json>)>> replies;
  };
  std::shared_ptr<Unanswered> unanswered_ = std::make_shared<Unanswered>();
};

}  // namespace dispatch
