#pragma once
// The played store: copies of the game files that a game page fetched while
// it was played without being installed, one folder per game and version
// (at most one version per game), so the files are served locally next time,
// also offline, and an installation can be built from them.
//
// Layout: dir/id/version/path. Nothing here reports an error: a refused id,
// version or path gives no result and failed file work is ignored.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace platform {
class App;
}
namespace dispatch {
class Dispatcher;
class Args;
}  // namespace dispatch

namespace played {

namespace fs = std::filesystem;

class Played : public std::enable_shared_from_this<Played> {
 public:
  // The store in the application's cache folder ("played"); not created here.
  static core::Result<std::shared_ptr<Played>> load(platform::App& app);
  // The store in `dir`.
  static std::shared_ptr<Played> at(fs::path dir);

  const fs::path& dir() const { return dir_; }

  // dir/id/version for a valid id and version.
  std::optional<fs::path> version_dir(std::string_view id, std::string_view version) const;
  // True when the version's folder holds any entry.
  bool has(std::string_view id, std::string_view version) const;
  // The stored copy of a file, when it is an existing regular file.
  std::optional<fs::path> file(std::string_view id, std::string_view version, std::string_view path) const;
  // Where a fetched copy of the file goes. The first call for a version that
  // has no folder yet drops every other version of the game and creates it.
  std::optional<fs::path> keep_path(std::string_view id, std::string_view version, std::string_view path) const;
  // Removes every stored version of a game.
  void forget(std::string_view id) const;
  // Starts a background fetch of the whole file from `url` into the store,
  // unless one for the same file is already under way.
  void fill(platform::App& app, std::string_view id, std::string_view version, std::string_view path,
            std::string url);
  // True while a fetch for the store path `kept` runs.
  bool filling(const fs::path& kept) const;

 private:
  explicit Played(fs::path dir) : dir_(std::move(dir)) {}

  fs::path dir_;
  mutable std::mutex filling_mutex_;
  std::set<fs::path> filling_;
};

// Writes `bytes` through a temporary ".{pid}.{n}.part" file beside `file`
// and moves it over `file`, creating missing folders. Silent: failures leave
// no temporary file and are otherwise ignored.
void keep(const fs::path& file, std::string_view bytes);
// The same for bytes held in a file (a large answer's body); where the file
// system allows it, that file itself is given the name, through a temporary
// name beside it, without a copy. A body held in memory because the disk had
// no room for it is not written there.
void keep(const fs::path& file, const core::BodyFile& bytes);

// Whether a collected answer is a whole file to store: a complete 200
// answer with a body, as long as its declared length, if any.
bool storable(const core::http::Response& answer);
// Stores the body of such an answer with keep(), from memory or its file.
void keep_body(const fs::path& file, const core::http::Response& answer);

// played_clear: removes the whole store; null.
core::Result<core::Json> played_clear(platform::App& app, const dispatch::Args& args);

// Registers the store's commands with the dispatcher.
void add_commands(dispatch::Dispatcher& dispatcher);

}  // namespace played
