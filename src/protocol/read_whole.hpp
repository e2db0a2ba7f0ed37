#pragma once
// Reading a whole file in one go, for answers held in memory.
#include <filesystem>
#include <optional>
#include <string>

namespace protocol {

// The file's bytes; nullopt when it cannot be opened or read (a folder
// cannot be read).
std::optional<std::string> read_whole(const std::filesystem::path& file);

// The bytes of a regular file of at most `limit` bytes; nullopt for anything
// else (missing, unreadable, larger, not a regular file, grown while read).
// Never waits on a pipe or a device.
std::optional<std::string> read_small(const std::filesystem::path& file, std::size_t limit);

}  // namespace protocol
