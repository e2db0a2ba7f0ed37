/*
 * Records the new version first and only then clears away what it replaces, going through the
 * game's folder entry by entry.
 */
#include "library/switch_version.hpp"

#include "core/files.hpp"
#include "core/url.hpp"

namespace games {

core::Status switch_version(const fs::path& root, const Installed& installed) {
  fs::path game = root / installed.id;
  if (core::Status written = write_installed(game / "install.json", installed); !written) return written;

  std::error_code ec;
  // The outcome is ignored: the iterator below sets `ec` anew.
  fs::remove(game / "pending.json", ec);

  fs::directory_iterator it(game, ec);
  if (ec) return core::fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;  // follows links
    std::string name = core::utf8_lossy(it->path().filename().native());
    // The dot test also spares `.unpacking`, the staging folder that unpack() fills.
    if (name == installed.dir || name.starts_with(".")) continue;
    core::remove_quietly(it->path());
  }
  return {};
}

}  // namespace games
