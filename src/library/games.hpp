#pragma once
// The registry of installed games: which version of each game is current,
// which newer version waits for its game to stop, and which game runs now.
// It owns the games folder (application data folder + "games") and the
// record files of each game in it.
//
// Each of the three maps has its own lock; no operation holds two at once,
// and no file work happens under a lock (except the sizes that
// games_installed measures). Records are handed out as copies.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "library/installed.hpp"

namespace platform {
class App;
}

namespace games {

namespace fs = std::filesystem;

struct ServedFile {
  fs::path path;
  std::string media_type;
  bool operator==(const ServedFile&) const = default;
};

class Games {
 public:
  // Loads the registry of the application's games folder.
  static core::Result<std::shared_ptr<Games>> load(platform::App& app);
  // Loads the registry of `root`, created with its parents when missing:
  // for each game folder a usable pending.json is switched in first, else
  // its install.json is taken.
  static core::Result<std::shared_ptr<Games>> load_root(const fs::path& root);

  // A record file; none when it is unreadable or not a record.
  static std::optional<Installed> open(const fs::path& file);

  const fs::path& root() const { return root_; }

  // Hands over a freshly placed version: current at once unless its game
  // runs; then it waits (pending.json) until the game stops.
  core::Status stage(Installed installed);

  // Announces the game that runs now (none: no game runs). When the game
  // that ran stops, its waiting version is switched in.
  void set_running(std::optional<std::string> id);
  std::optional<std::string> running() const;
  bool is_running(const std::string& id) const;

  // The version waiting for its game to stop (a copy; it stays waiting).
  std::optional<Installed> ready(const std::string& id) const;
  std::optional<fs::path> installed_dir(const std::string& id) const;
  std::optional<std::string> installed_version(const std::string& id) const;
  std::optional<Installed> installed(const std::string& id) const;

  // Drops a game from the current and the waiting records (its files stay).
  void forget(const std::string& id);

  // The file of an installed game served as `rel`, by the game's URL segment.
  std::optional<ServedFile> file(const std::string& segment, const std::string& path) const;
  // The same by id, only while `version` is the current one.
  std::optional<ServedFile> version_file(const std::string& id, const std::string& version,
                                         const std::string& path) const;
  // The file of `installed` that the game page asks for as `rel`.
  std::optional<ServedFile> serve(const Installed& installed, const std::string& rel) const;
  // Saved release notes of a current or waiting version ("" = the default).
  std::optional<std::string> notes(const std::string& id, const std::string& version,
                                   const std::string& label) const;

  // The answer of games_installed: every current record, then "ready" (the
  // waiting version or null) and "bytes" (everything under the game folder).
  core::Json list() const;

 private:
  explicit Games(fs::path root) : root_(std::move(root)) {}

  fs::path root_;
  mutable std::mutex installed_mutex_;
  std::map<std::string, Installed> installed_;
  mutable std::mutex waiting_mutex_;
  std::map<std::string, Installed> waiting_;
  mutable std::mutex playing_mutex_;
  std::optional<std::string> playing_;
};

}  // namespace games
