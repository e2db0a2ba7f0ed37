#pragma once
// Syntax of game ids and versions, and of paths inside a game package. They
// are checked wherever a text from a page, a file or a package becomes part
// of a path on disk.
#include <string_view>

namespace games {

// 1 to 64 characters: [a-z0-9] first, then [a-z0-9-].
bool valid_id(std::string_view text);

// 1 to 64 characters of [A-Za-z0-9+._-], and neither "." nor "..".
bool valid_version(std::string_view text);

// A package-relative path: not empty, plain relative names only, and no
// segment that is empty or exactly "." (so no leading, trailing or doubled
// "/", no "..", no "\" or ":").
bool inside(std::string_view path);

}  // namespace games
