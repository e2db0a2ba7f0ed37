/*
 * Answers the four event commands directly on the caller's thread and replies before returning.
 * The arguments are checked first, the event name ahead of the others, and a malformed one is
 * thrown as an ArgError that turns into the error reply. Once they pass, the app registers, drops
 * or sends the event.
 */
#include "commands/event_commands.hpp"

#include <limits>

#include "platform/call_limits.hpp"

namespace event_commands {
namespace {

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // Read as unsigned because std::isalnum is undefined for negative values, which a plain char can
  // hold for bytes outside ASCII.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

const char* kBadName = "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

}  // namespace

bool run(platform::App& app, platform::Call& call, const std::string& command) {
  if (command != "listen" && command != "unlisten" && command != "emit" && command != "emit_to") return false;
  // Stays null for unlisten, emit and emit_to; listen answers its id or an error.
  core::Result<core::Json> answer = core::Json(nullptr);
  try {
    dispatch::Args args(call, command);
    std::string event = args.text("event");
    if (!valid_event_name(event)) throw dispatch::ArgError("event", kBadName);
    if (command == "listen" || command == "unlisten") {
      auto handler = args.opt_value("handler");
      if (!handler) throw dispatch::ArgError("handler", "command " + command + " missing required key handler");
      if (!handler->is_number_integer() || handler->get<std::int64_t>() < 0) {
        throw dispatch::ArgError("handler", "invalid type: " + handler->dump() + ", expected u32");
      }
      std::uint64_t id = handler->get<std::uint64_t>();
      // The id is read at 64 bits, so 4294967296 is refused here and not cut down to 0.
      if (id > std::numeric_limits<std::uint32_t>::max()) {
        throw dispatch::ArgError("handler", "invalid value: " + handler->dump() + ", expected u32");
      }
      if (command == "listen") {
        if (app.listen(call.label, call.frame, call.document, event, id)) {
          answer = core::Json(id);
        } else {
          answer = core::fail(platform::kPageGone);
        }
      } else {
        app.unlisten(call.label, call.frame, event, id);
      }
    } else if (command == "emit") {
      // A missing payload and a null one are both sent as null.
      app.emit(event, args.opt_value("payload").value_or(core::Json(nullptr)));
    } else {
      std::string target = args.text("target");
      app.emit_to(target, event, args.opt_value("payload").value_or(core::Json(nullptr)));
    }
  } catch (const dispatch::ArgError& e) {
    answer = core::fail(dispatch::arg_error_text(e.key, command, e.what()));
  }
  call.reply(std::move(answer));
  return true;
}

}  // namespace event_commands
