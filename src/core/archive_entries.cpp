/*
 * Turns archive entry names into paths under a staging folder, making the folders they need.
 * EntryTargets::of checks the name before touching the disk, then calls make, which remembers
 * finished folders in made_. StagingGuard deletes the folder unless keep() was called first.
 */
#include "core/archive_entries.hpp"

#include "core/files.hpp"

namespace core {

bool safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.starts_with("/")) return false;
  // Folders below the top so far: "a/../b" goes 1, 0, 1 and passes, while "a/../../b" reaches -1
  // at its second ".." and fails there.
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = slash + 1;
  }
  return true;
}

EntryTargets::EntryTargets(fs::path folder) : folder_(std::move(folder)) { made_.insert(folder_.string()); }

Status EntryTargets::make(const fs::path& dir) {
  if (made_.contains(dir.string())) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // Recorded only after success, so a folder that failed is tried again.
  made_.insert(dir.string());
  return {};
}

Result<std::optional<fs::path>> EntryTargets::of(const std::string& name) {
  if (!safe_entry_name(name)) return std::optional<fs::path>{};
  fs::path target = folder_ / name;
  if (name.ends_with("/") || name.ends_with("\\")) {
    if (Status made = make(target); !made) return fail(made.error());
    return std::optional<fs::path>{};
  }
  if (Status made = make(target.parent_path()); !made) return fail(made.error());
  return std::optional<fs::path>{std::move(target)};
}

StagingGuard::~StagingGuard() {
  if (!kept_) remove_quietly(folder_);
}

}  // namespace core
