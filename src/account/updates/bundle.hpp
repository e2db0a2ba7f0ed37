#pragma once
// Update bundles: a ZIP archive of the application's installed files, entries
// with the Unix modes they were packed with; links are packed as links (the
// entry's content is the link's target).
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace updates {

// Unpacks the bundle into the existing empty folder `folder`. Every link is
// made after every file and folder, so nothing is ever written through one.
// The error is the system's or the archive's text; what was unpacked so far
// stays for the caller to remove.
core::Status unpack_bundle(std::string_view zip_bytes, const std::filesystem::path& folder);

}  // namespace updates
