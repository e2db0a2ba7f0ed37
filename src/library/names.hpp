#pragma once
// Syntax of game ids and versions, and of paths inside a game package. They
// are checked wherever a text from a page, a file or a package becomes part
// of a path on disk.
#include <string_view>

namespace games {

// 1 to 64 characters: [a-z0-9] first, then [a-z0-9-].
bool valid_id(std::string_view text);

// 1 to 64 characters of [A-Za-z0-9+._-], and not a reserved name.
bool valid_version(std::string_view text);

// Names that a game's folder (and the games folder) keeps for its own
// files: every name that begins with "." (".download", ".unpacking",
// ".downloads.json", "." and ".." among them) and the record files
// "install.json" and "pending.json". No game id, version or version folder
// may be one of them.
bool reserved(std::string_view name);

// True when `name` names one entry of the games folder or of a game's
// folder that is not reserved: not empty, and no '/' or NUL in it.
bool folder_name(std::string_view name);

// A package-relative path: not empty, plain relative names only, and no
// segment that is empty or exactly "." (so no leading, trailing or doubled
// "/", no "..", no "\" or ":").
bool inside(std::string_view path);

}  // namespace games
