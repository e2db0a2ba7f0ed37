#pragma once
// The editor server of one game folder: started through the editor
// runtime's "open" command, recognised by the line it prints on standard
// error, kept alive by its open standard input, and stopped with SIGTERM
// (then a kill after 50 polls 100 ms apart).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "editor/kiv/process.hpp"
#include "editor/kiv/start_tracking.hpp"
#include "platform/app.hpp"

namespace kiv {

struct Started {
  std::string url;
  std::string name;
  std::unique_ptr<Process> process;  // owned; its standard input still open
  StartTracking tracking;            // left once a window owns the process
};
struct AlreadyRunning {
  std::string url;  // another process serves the folder
};
using ServerStart = std::variant<Started, AlreadyRunning>;

// What one line of the server's error output says.
struct Announce {
  enum class Kind { Started, AlreadyRunning, Other } kind = Kind::Other;
  std::string url, name;
};
Announce classify_line(const std::string& line);

// Starts the editor server for `dir` and waits up to `limit` for its
// announcement (the plugin's own limit when none is given).
core::Result<ServerStart> start_server(platform::App& app, const std::string& dir,
                                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Sends SIGTERM; polls 50 times 100 ms apart, then kills; then closes the
// pipes. Without `wait`, the polling runs on a thread of its own.
void stop(std::unique_ptr<Process> process, bool wait);

// Waits until every stop running in the background has ended (each ends
// within its 5 s budget and a kill).
void wait_for_stops();

// The PATH of the user's login shell (`shell`: SHELL, `fallback`: this
// process's PATH); the variant without arguments reads both from the
// environment.
std::string login_path();
std::string login_path(const std::optional<std::string>& shell, const std::string& fallback);

}  // namespace kiv
