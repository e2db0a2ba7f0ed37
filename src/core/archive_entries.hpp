#pragma once
// Unpacking an archive into a staging folder: which entry names are safe,
// where each entry goes, and a staging folder that a failure removes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/result.hpp"

namespace core {

namespace fs = std::filesystem;

// Whether the name of an archive entry stays inside the folder it is unpacked
// into: false when it holds a NUL, begins with "/", or a ".." climbs above
// the top at any point. Safe names are used as written.
bool safe_entry_name(std::string_view name);

// Where the entries of one archive go inside `folder`.
class EntryTargets {
 public:
  explicit EntryTargets(fs::path folder);
  // Where a file entry goes, its parent folders made. nullopt for an entry
  // that is skipped (an unsafe name) or a folder entry (made here). The
  // error is the system's text. A folder made once is not made again.
  Result<std::optional<fs::path>> of(const std::string& name);

 private:
  Status make(const fs::path& dir);
  fs::path folder_;
  std::unordered_set<std::string> made_;
};

// Removes a staging folder when it goes out of scope, unless it was kept
// (placed): every way out of a failed unpack leaves nothing behind.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path folder) : folder_(std::move(folder)) {}
  ~StagingGuard();
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path folder_;
  bool kept_ = false;
};

}  // namespace core
