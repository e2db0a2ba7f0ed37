#pragma once
// Reading a whole file in one go, for answers held in memory.
#include <filesystem>
#include <optional>
#include <string>

namespace protocol {

// The file's bytes; nullopt when it cannot be opened or read (a folder
// cannot be read).
std::optional<std::string> read_whole(const std::filesystem::path& file);

}  // namespace protocol
