/*
 * Works out which disk the games are on and builds the settings page's storage record from it, and
 * opens the games folder on request. The commands gather the folder, sizes and disk list from the
 * application's state; the report itself works only on the values it is given. Paths are compared
 * component by component rather than as text.
 */
#include "core/url.hpp"
#include "library/games.hpp"
#include "library/size_of.hpp"
#include "library/played.hpp"
#include "account/settings/settings_commands.hpp"

namespace settings {

namespace {

// The path's components, without the empty one a trailing '/' leaves.
std::vector<std::string> components(const std::filesystem::path& path) {
  // "/home/" splits into "/", "home" and an empty piece, which is dropped so that it equals
  // "/home"; a lone "/" stays one component.
  std::vector<std::string> out;
  for (const auto& piece : path) out.push_back(piece.string());
  while (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

std::optional<std::string> drive_of(const std::string& text) {
  if (text.size() < 2 || text[1] != ':') return std::nullopt;
  char letter = text[0];
  bool ascii_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  if (!ascii_letter) return std::nullopt;
  // Lower case is raised, so "d:/games" gives "D:".
  if (letter >= 'a') letter = static_cast<char>(letter - 'a' + 'A');
  return std::string{letter, ':'};
}

std::optional<platform::Disk> disk_of(const std::filesystem::path& folder, const std::vector<platform::Disk>& disks) {
  const auto inside = components(folder);
  std::optional<platform::Disk> best;
  std::size_t best_depth = 0;
  for (const auto& disk : disks) {
    auto mount = components(disk.mount_point);
    // A mount point deeper than the folder can't cover it, and skipping it here keeps the
    // comparison below within `inside`.
    if (mount.empty() || mount.size() > inside.size()) continue;
    // Whole components must match: "/mnt/game" doesn't cover "/mnt/games".
    if (!std::equal(mount.begin(), mount.end(), inside.begin())) continue;
    // For "/home/ann/games", "/home" with two components beats "/" with one, in whichever order
    // they are listed; on a tie the later disk wins.
    if (!best || mount.size() >= best_depth) {
      best = disk;
      best_depth = mount.size();
    }
  }
  return best;
}

core::Result<core::Json> storage_report(const std::filesystem::path& games_root, std::uint64_t played_bytes,
                                        const std::optional<std::string>& running,
                                        const std::vector<platform::Disk>& disks) {
  auto disk = disk_of(games_root, disks);
  if (!disk) return core::fail(kNoDisk);
  core::Json report = core::Json::object();
  // File names may hold bytes that aren't valid UTF-8, which JSON text requires.
  report["folder"] = core::utf8_lossy(games_root.string());
  report["disk"] = core::utf8_lossy(disk->name);
  auto drive = drive_of(disk->mount_point.string());
  // A mount point such as "/home" has no drive letter, and the page then gets null.
  report["drive"] = drive ? core::Json(*drive) : core::Json(nullptr);
  report["free"] = disk->available;
  report["total"] = disk->total;
  report["played"] = played_bytes;
  report["running"] = running ? core::Json(*running) : core::Json(nullptr);
  return report;
}

core::Result<core::Json> storage_info(platform::App& app, const dispatch::Args&) {
  auto games = app.state<games::Games>();
  if (!games) return core::fail(kNoDisk);
  auto played = app.state<played::Played>();
  // Without the played state the report still goes out, with zero bytes.
  std::uint64_t played_bytes = played ? games::size_of(played->dir()) : 0;
  return storage_report(games->root(), played_bytes, games->running(), app.disks().list());
}

core::Result<core::Json> games_folder_open(platform::App& app, const dispatch::Args&) {
  auto games = app.state<games::Games>();
  if (!games) return core::fail("The games folder isn't ready yet.");
  if (auto opened = app.opener().open_path(games->root()); !opened) return core::fail(opened.error());
  return core::Json(nullptr);
}

}  // namespace settings
