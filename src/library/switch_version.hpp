#pragma once
// Making a version of a game current.
#include <filesystem>

#include "core/result.hpp"
#include "library/installed.hpp"

namespace games {

namespace fs = std::filesystem;

// Makes `installed` the current version of its game under `root`: writes
// install.json, deletes pending.json and every other version folder (names
// that begin with "." and plain files stay). (Named switch_version because
// switch is a keyword.) The error is the system's text; a failure to write
// install.json touches nothing else.
core::Status switch_version(const fs::path& root, const Installed& installed);

}  // namespace games
