#pragma once
// The record of one installed game version (install.json, pending.json, and
// the answer of a finished install).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace games {

namespace fs = std::filesystem;

struct Installed {
  std::string id;
  std::string version;
  std::string path;   // URL segment the game is served under
  std::string entry;  // package-relative path of the entry page
  std::optional<std::string> achievements;
  std::string dir;    // version folder inside the game's folder
  std::vector<std::string> notes;  // labels of saved release notes, sorted

  bool operator==(const Installed&) const = default;
};

// The seven keys in their order; achievements is null when absent.
core::Json to_json(const Installed& record);

// Reads a record strictly: unknown keys are ignored; a repeated key, a
// missing required key, a value of the wrong type, trailing text, or an id,
// version or dir that is not a plain folder name (`folder_name`) give none.
std::optional<Installed> parse_installed(std::string_view text);

// Reads a record file; none when it cannot be read or is not a record.
std::optional<Installed> read_installed(const fs::path& file);

// Replaces `file` with the record as pretty JSON, atomically: a crash or a
// full disk leaves either the old record or the new one, never a part.
core::Status write_installed(const fs::path& file, const Installed& record);

}  // namespace games
