#pragma once
// The editor plugin's shared state and where the editor runtime lives.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "editor/kiv/process.hpp"
#include "platform/app.hpp"

namespace kiv {

namespace fs = std::filesystem;

// The three paths of the editor runtime.
struct Paths {
  fs::path runtime_dir;  // holds editor-core/src/cli.ts (and maybe sdk/create/index.mjs)
  fs::path bun;
  fs::path zephrin_bin;  // the product's command-line tool
};

// Where the editor runtime lives: inside an installed editor component, or
// (without a directory) next to the application.
struct Install {
  std::optional<fs::path> dir;

  // The runtime's paths; `KIV_RUNTIME_DIR`, when set (even empty), replaces
  // the runtime directory.
  core::Result<Paths> paths(platform::App& app) const;
};

// The executable file name of a tool on this platform.
inline std::string exe(const std::string& name) { return name; }

// How long an editor server may take to announce itself.
inline constexpr std::chrono::milliseconds kStartLimit{90'000};

struct State {
  std::string shell_path;  // the login shell's PATH
  Install install;
  // How long start_server waits for the announce line. Fixed for the
  // application; tests pass a shorter one to the plugin's setup.
  std::chrono::milliseconds start_limit = kStartLimit;

  std::mutex servers_mutex;
  std::map<std::string, std::unique_ptr<Process>> servers;  // window label -> server this app started
  // Under servers_mutex as well: every server from its spawn until a window
  // owns it or it has ended, by a number of its own, as a process
  // descriptor (pidfd), so that the exit reaches servers still starting; and
  // whether the application is ending, after which no server starts.
  std::map<std::uint64_t, int> starting;
  std::uint64_t next_start = 0;
  bool exiting = false;
  std::mutex roots_mutex;
  std::map<std::string, fs::path> roots;  // window label -> game folder
  std::mutex downloads_mutex;
  std::map<std::string, fs::path> downloads;  // download URL -> destination
};

// The plugin's state; an error when the plugin was not set up.
core::Result<std::shared_ptr<State>> state_of(platform::App& app);

// The runtime's paths, checked: cli.ts and Bun must exist.
core::Result<Paths> paths(platform::App& app);

// An editor-runtime command line: Bun, cli.ts, then `args`; run in the
// runtime directory with PATH = the login PATH, NO_COLOR = 1 and
// KIV_ZEPHRIN_BIN when the tool exists.
core::Result<Command> kiv_command(platform::App& app, const std::vector<std::string>& args);

}  // namespace kiv
