#pragma once
// Path checks and media types shared by everything that serves or unpacks
// files.
#include <string_view>

namespace core {

// True when `path` is relative and made of plain names only: no root, no
// "..", no "." at the start, no '\', ':' or NUL anywhere. Repeated '/' and a
// "." in the middle are skipped, so a//b and a/./b pass; the empty path
// passes.
bool plain_relative(std::string_view path);

// The media type for the extension after the last '.' of the whole text
// (compared in lower case); "application/octet-stream" when there is none or
// it is unknown. The result is a fixed text.
std::string_view content_type(std::string_view path);

}  // namespace core
