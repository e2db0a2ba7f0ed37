#include "commands/bridge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/runtime.hpp"
#include "platform/call_limits.hpp"

namespace bridge {
namespace {

// An argument text up to this size is read on the thread that hands the call
// over (the UI thread); a longer one, or one in a file, on the blocking pool,
// where it is also freed.
constexpr std::size_t kReadInPlace = 64 * 1024;

// The whole file, when it holds at most `limit` bytes; nullopt when it holds
// more. Throws std::system_error when it cannot be read.
std::optional<std::string> read_up_to(int fd, std::size_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw std::system_error(errno, std::generic_category());
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  // A file that grew after it was measured holds more than was sent.
  char more = 0;
  if (::pread(fd, &more, 1, static_cast<off_t>(done)) > 0) return std::nullopt;
  return text;
}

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
  // A key that long names no command; its refusal does not repeat it.
  if (key.size() > platform::kMaxKeyBytes) {
    call.reply(core::fail(platform::kKeyTooLong));
    return;
  }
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

  // Every answer from here on is given in the call's turn: the last thing a
  // thread does with this bridge is to hand it its call's effect.
  auto turn = order_.line_up(call.label);
  if (call.args_source) {
    call.args_text = call.args_source();
    call.args_source = nullptr;
  }
  bool long_text = call.args_file || (call.args_text && call.args_text->size() > kReadInPlace);
  auto pending = std::make_shared<platform::Call>(std::move(call));
  // Once read, the arguments are no longer on their way: the page is told
  // before the call waits for its turn or its command.
  auto read = [pending](const std::string& name) -> std::optional<std::string> {
    std::optional<std::string> refusal = read_arguments(*pending, name);
    if (auto held = std::exchange(pending->arguments_held, nullptr)) held();
    return refusal;
  };
  auto effect = [this, pending, plugin, name = target.name](std::optional<std::string> refusal) {
    return [this, pending, plugin, name, refusal = std::move(refusal)] {
      if (refusal) return pending->reply(core::fail(*refusal));
      take_effect(std::move(*pending), plugin, name);
    };
  };
  if (!long_text) return order_.ready(turn, effect(read(target.name)), false);
  bool started = core::spawn_blocking([this, pending, turn, effect, read, name = target.name] {
    order_.ready(turn, effect(read(name)), true);
  });
  if (!started) order_.ready(turn, effect(std::string(core::kCannotStart)), false);
}

std::optional<std::string> Bridge::read_arguments(platform::Call& call, const std::string& command) {
  if (call.args_file) {
    std::optional<std::string> text;
    try {
      text = read_up_to(call.args_file->fd, platform::kMaxArgumentBytes);
    } catch (const std::system_error& e) {
      return "The arguments could not be read: " + std::string(std::strerror(e.code().value()));
    }
    call.args_file.reset();
    if (!text) return std::string(platform::kArgumentsTooLong);
    call.args_text = std::move(text);
  }
  if (!call.args_text) return std::nullopt;
  if (call.args_text->size() > platform::kMaxArgumentBytes) return std::string(platform::kArgumentsTooLong);
  core::ArgumentReading arguments = core::read_arguments(*call.args_text);
  call.args_text.reset();
  const core::StrictReading& reading = arguments.reading;
  if (reading.too_deep) return dispatch::arg_error_text(reading.outer_key.value_or("args"), command, core::kTooDeep);
  // Text that is not JSON reaches the command, whose argument reader refuses it.
  call.args = reading.value ? std::move(*arguments.reading.value) : core::Json(core::Json::value_t::discarded);
  call.arg_faults = std::move(arguments.faults);
  return std::nullopt;
}

void Bridge::take_effect(platform::Call call, const PluginHandler* plugin, const std::string& command) const {
  if (!app_.shows_document(call.label, call.frame, call.document)) {
    call.reply(core::fail(platform::kPageGone));
    return;
  }
  if (!plugin) {
    dispatcher_.dispatch(app_, std::move(call));
    return;
  }
  if (!(*plugin)(app_, call, command)) call.reply(core::fail(context::not_found_message(command)));
}

}  // namespace bridge
