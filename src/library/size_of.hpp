#pragma once
#include <cstdint>
#include <filesystem>

namespace games {

// Bytes under `folder`, links not followed (a link counts its own length).
// A folder that cannot be listed counts 0, as does an entry whose metadata
// cannot be read.
std::uint64_t size_of(const std::filesystem::path& folder);

}  // namespace games
