#pragma once
// Turning a package file into a version folder of the games folder: a fresh
// staging folder R/<id>/.unpacking is filled entry by entry and then renamed
// to R/<id>/<version>. Blocking file work; run it on the blocking pool.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/archive_entries.hpp"
#include "core/result.hpp"
#include "library/installed.hpp"
#include "library/package.hpp"

namespace games {

namespace fs = std::filesystem;

// Empties and recreates R/<id>/.unpacking; the error is the system's text.
core::Result<fs::path> staging(const fs::path& root, const std::string& id);

// Renames the filled staging folder to R/<id>/<version> (replacing a folder
// of that version) and answers the record of the placed version. Refused,
// and the staging folder removed, when the entry page is missing.
core::Result<Installed> place(const fs::path& root, const std::string& id, const std::string& version,
                              const fs::path& staging_folder, Package package);

// Unpacks the package file `package_file` for game `id` at `version`. The
// archive is streamed from disk, never held in memory, and refused whole when
// it is not what a package may be (see core/zip_reader.hpp). Entries whose
// names would leave the staging folder are skipped. Every failure after the
// staging folder was made removes it.
core::Result<Installed> unpack(const fs::path& root, const std::string& id, const std::string& version,
                               const fs::path& package_file);

// Why copying an entry failed: damaged data (a bad check sum or compressed
// stream) or anything else (disk full, no permission, ...).
struct CopyFailure {
  bool damaged = false;
  std::string text;
};

// The message of a failed copy of the entry `name`.
std::string unpack_error(std::string_view name, const CopyFailure& failure);

}  // namespace games
