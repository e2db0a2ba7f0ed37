/*
 * Holds the current, waiting and running games in memory beside the record files in their folders.
 * Loading fills the current records; stage then either switches a version in at once or parks it,
 * and set_running hands a parked record back to stage when its game stops. Lookups copy a record
 * out under its lock and work on the copy. A request for a game file goes from URL segment or id
 * to such a record, then through serve, which turns the page's name into a package file.
 */
#include "library/games.hpp"

#include <cstdio>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "library/names.hpp"
#include "library/size_of.hpp"
#include "library/switch_version.hpp"
#include "platform/app.hpp"

namespace games {
namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  // The error_code overload answers false for a missing or unreadable path instead of throwing.
  return fs::is_directory(p, ec);
}

// The package file that the game page asks for as `rel`; none when the name
// is reserved (the entry's own file name).
std::optional<std::string> package_name(const Installed& record, const std::string& rel) {
  // The page's two fixed names are tested first, so an entry itself called game.html is still
  // served. With entry "dist/index.html", "game.html" gives "dist/index.html", "js/a.js" gives
  // "dist/js/a.js" and "index.html" gives none.
  if (rel == "game.html") return record.entry;
  if (rel == "achievements.json" && record.achievements) return *record.achievements;
  std::size_t slash = record.entry.rfind('/');
  std::string entry_name = slash == std::string::npos ? record.entry : record.entry.substr(slash + 1);
  if (rel == entry_name) return std::nullopt;
  if (slash == std::string::npos) return rel;
  return record.entry.substr(0, slash) + "/" + rel;
}

}  // namespace

core::Result<std::shared_ptr<Games>> Games::load(platform::App& app) {
  core::Result<fs::path> data = app.data_dir();
  if (!data) return core::fail(data.error());
  return load_root(*data / "games");
}

core::Result<std::shared_ptr<Games>> Games::load_root(const fs::path& root) {
  // Created before it is walked, so a first start gives an empty registry, not an error.
  if (core::Status made = core::create_dirs(root); !made) return core::fail(made.error());
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return core::fail(ec.message());

  std::shared_ptr<Games> games(new Games(root));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    // The order of the tests matters: the switch is tried only for a readable record whose version
    // folder exists. If any of the three fails, install.json is tried below, and a folder with
    // neither is left out.
    if (std::optional<Installed> pending = open(folder / "pending.json");
        pending && is_dir(folder / pending->dir) && switch_version(root, *pending)) {
      games->installed_[pending->id] = std::move(*pending);
      continue;
    }
    if (std::optional<Installed> current = open(folder / "install.json");
        current && is_dir(folder / current->dir)) {
      games->installed_[current->id] = std::move(*current);
    }
  }
  return games;
}

std::optional<Installed> Games::open(const fs::path& file) { return read_installed(file); }

core::Status Games::stage(Installed installed) {
  std::optional<std::string> playing = running();
  // With no game running, playing is empty and differs from every id, so this branch is taken.
  if (playing != installed.id) {
    if (core::Status switched = switch_version(root_, installed); !switched) return switched;
    {
      std::lock_guard lock(waiting_mutex_);
      // Drops an older waiting version, which would otherwise replace this one when the game next
      // stops.
      waiting_.erase(installed.id);
    }
    std::lock_guard lock(installed_mutex_);
    std::string id = installed.id;
    installed_[id] = std::move(installed);
    return {};
  }
  // Written before the map changes, so a version counts as waiting only once its record is on
  // disk.
  if (core::Status written = write_installed(root_ / installed.id / "pending.json", installed); !written) {
    return written;
  }
  std::lock_guard lock(waiting_mutex_);
  std::string id = installed.id;
  waiting_[id] = std::move(installed);
  return {};
}

void Games::set_running(std::optional<std::string> id) {
  std::optional<std::string> previous;
  {
    std::lock_guard lock(playing_mutex_);
    previous = playing_;
    playing_ = id;
  }
  // Announcing the same game again is not a stop. By now playing_ holds the new value and its lock
  // is released; stage needs both, since it calls running() and would park the version again if it
  // still saw the old id.
  if (!previous || previous == id) return;
  std::optional<Installed> waiting = ready(*previous);
  if (!waiting) return;
  // On failure the record stays in waiting_, because stage erases it only after a successful
  // switch, so the next stop tries again.
  if (core::Status staged = stage(std::move(*waiting)); !staged) {
    std::fprintf(stderr, "Couldn't switch %s to its new version: %s\n", previous->c_str(), staged.error().c_str());
    std::fflush(stderr);
  }
}

std::optional<std::string> Games::running() const {
  std::lock_guard lock(playing_mutex_);
  return playing_;
}

bool Games::is_running(const std::string& id) const {
  std::lock_guard lock(playing_mutex_);
  return playing_ == id;
}

std::optional<Installed> Games::ready(const std::string& id) const {
  std::lock_guard lock(waiting_mutex_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;
  return it->second;
}

std::optional<Installed> Games::installed(const std::string& id) const {
  std::lock_guard lock(installed_mutex_);
  auto it = installed_.find(id);
  if (it == installed_.end()) return std::nullopt;
  return it->second;
}

std::optional<fs::path> Games::installed_dir(const std::string& id) const {
  std::optional<Installed> record = installed(id);
  if (!record) return std::nullopt;
  return root_ / record->id / record->dir;
}

std::optional<std::string> Games::installed_version(const std::string& id) const {
  std::optional<Installed> record = installed(id);
  if (!record) return std::nullopt;
  return record->version;
}

void Games::forget(const std::string& id) {
  {
    std::lock_guard lock(installed_mutex_);
    installed_.erase(id);
  }
  std::lock_guard lock(waiting_mutex_);
  waiting_.erase(id);
}

std::optional<ServedFile> Games::serve(const Installed& installed, const std::string& rel) const {
  if (!inside(rel)) return std::nullopt;  // the same rules as package paths
  std::optional<std::string> name = package_name(installed, rel);
  if (!name) return std::nullopt;
  fs::path file = root_ / installed.id / installed.dir / *name;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;  // follows links
  // The media type follows the package file's name, not the requested one, as "achievements.json"
  // may stand for a file with another ending.
  return ServedFile{std::move(file), std::string(core::content_type(*name))};
}

std::optional<ServedFile> Games::file(const std::string& segment, const std::string& path) const {
  std::optional<Installed> match;
  {
    std::lock_guard lock(installed_mutex_);
    // The map is keyed by id, so the segment needs a search; if two games share a path, the lower
    // id wins.
    for (const auto& [id, record] : installed_) {
      if (record.path == segment) {
        match = record;
        break;
      }
    }
  }
  if (!match) return std::nullopt;
  return serve(*match, path);
}

std::optional<ServedFile> Games::version_file(const std::string& id, const std::string& version,
                                              const std::string& path) const {
  std::optional<Installed> record = installed(id);
  // A page that asks for a replaced version gets none rather than a file of the current one.
  if (!record || record->version != version) return std::nullopt;
  return serve(*record, path);
}

std::optional<std::string> Games::notes(const std::string& id, const std::string& version,
                                        const std::string& label) const {
  auto lists = [&](const std::optional<Installed>& record) {
    if (!record || record->version != version) return false;
    for (const std::string& l : record->notes) {
      if (l == label) return true;
    }
    return false;
  };
  // A NUL would end the file's name early, at another label's file.
  if (label.find('\0') != std::string::npos) return std::nullopt;
  // The label becomes part of a file name only when a record of exactly this version lists it; the
  // empty label must be listed too.
  if (!lists(installed(id)) && !lists(ready(id))) return std::nullopt;
  std::string name = label.empty() ? std::string("default") : label;
  return core::read_file(root_ / id / version / ".notes" / (name + ".json"));
}

core::Json Games::list() const {
  std::map<std::string, Installed> waiting;
  {
    std::lock_guard lock(waiting_mutex_);
    // Copied first so that the two locks are never held together.
    waiting = waiting_;
  }
  core::Json answer = core::Json::array();
  std::lock_guard lock(installed_mutex_);
  for (const auto& [id, record] : installed_) {
    core::Json item = to_json(record);
    auto w = waiting.find(id);
    item["ready"] = w == waiting.end() ? core::Json(nullptr) : core::Json(w->second.version);
    item["bytes"] = size_of(root_ / id);
    answer.push_back(std::move(item));
  }
  return answer;
}

}  // namespace games
